"""Stand-in for the host service's package, for this project's tests and demo only.

The real service owns the `yqe_mcp` package; `pip install .` never installs this one.
"""
