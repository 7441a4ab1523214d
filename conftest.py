# The repository root holds the stand-in for the host service's yqe_mcp.errors,
# which yqe_mcp_native imports when it is imported.
import os
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)
