#!/usr/bin/python3
"""Starts the simulated phone: run_simphone.py --scenario FILE [--port N] [--control SOCKET]."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simphone.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
