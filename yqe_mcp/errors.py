"""Stand-in for the host service's database exception classes (tests and demo only).

The standard database-API hierarchy: the three specific classes derive from
DatabaseError, which derives from Exception. yqe_mcp_native relies on these
four names and nothing else.
"""


class DatabaseError(Exception):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass
