"""Runs inside vdev/sandbox (see idle_cpu.sh): starts the daemon with ptys
standing for /dev/ttyPSC2, 5 and 6, lets it settle, and measures its CPU
time while idle against a busy loop measured the same way."""
import os
import pty
import signal
import subprocess
import sys
import threading
import time

daemon, secs = sys.argv[1], float(sys.argv[2])


def cpu_seconds(pid):
    """CPU time of all threads, in seconds (scheduler statistics, ns)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total / 1e9


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def measure(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


# The far ends of the serial ports: kept open and drained, as a UART line would be.
masters = []
for n in (2, 5, 6):
    m, s = pty.openpty()
    path = f"/dev/ttyPSC{n}"
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(os.ttyname(s), path)
    masters.append(m)
running = True


def drain():
    while running:
        for m in masters:
            try:
                os.set_blocking(m, False)
                os.read(m, 4096)
            except OSError:
                pass
        time.sleep(0.05)


threading.Thread(target=drain, daemon=True).start()

proc = subprocess.Popen([daemon, "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
deadline = time.monotonic() + 120
while not os.path.exists("/tmp/webpip_clt") and time.monotonic() < deadline:
    time.sleep(0.1)
time.sleep(3)  # start-up work and the staggered port starts are over
idle = measure(proc.pid, secs)
nthreads = threads(proc.pid)
proc.send_signal(signal.SIGTERM)
proc.wait(timeout=30)

spin = subprocess.Popen([sys.executable, "-c", "while True: pass"])
time.sleep(0.5)
busy = measure(spin.pid, min(secs, 3.0))
spin.kill()
spin.wait()
running = False

print(f"idle_cpu: daemon {idle * 100:.3f}% of a core over {secs:.0f} s with {nthreads} threads; "
      f"busy loop {busy * 100:.1f}%; ratio {idle / busy if busy else 0:.5f}")
