"""The moto S3 server, answering one request at a time.

moto checks the conditions of a write (If-None-Match, If-Match) and then
writes without a lock, so two racing requests can both pass the check on a
threaded server. Served one at a time, each check-and-write is atomic, as it
is on the real service. Usage: moto_server.py HOST PORT
"""
import signal
import sys

from moto.moto_server.werkzeug_app import (
    DomainDispatcherApplication,
    MotoRequestHandler,
    create_backend_app,
)
from werkzeug.serving import run_simple


def main() -> None:
    host, port = sys.argv[1], int(sys.argv[2])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    app = DomainDispatcherApplication(create_backend_app)
    run_simple(host, port, app, threaded=False, request_handler=MotoRequestHandler)


if __name__ == "__main__":
    main()
