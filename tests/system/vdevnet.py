"""What the system tests' fixtures and the reliability campaigns share: the
launcher's place, free local ports and waiting for a condition."""
import os
import socket
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(TOP, "vdev", "vdev")
UP_LIMIT = 600  # the first up may build the whole tree


def free_port(kind):
    """A port free for both TCP and UDP on 127.0.0.1 (ports are taken one by one)."""
    while True:
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


def poll_until(predicate, limit):
    """Polls until predicate() is truthy and returns its value; None after limit seconds."""
    end = time.time() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > end:
            return None
        time.sleep(0.2)
