# The privileged side of the pkexec and osascript stand-ins: the request is
# handed to the test (running as root), which runs it and writes the status.
import os, time

def ask(argv):
    d = os.environ["STANDIN_DIR"]
    tmp = os.path.join(d, "request.tmp")
    with open(tmp, "wb") as f:
        f.write(b"\0".join(os.fsencode(a) for a in argv))
    os.rename(tmp, os.path.join(d, "request"))
    reply = os.path.join(d, "reply")
    for _ in range(1200):
        if os.path.exists(reply):
            with open(reply) as f:
                status = int(f.read() or "1")
            os.remove(reply)
            return status
        time.sleep(0.05)
    return 1
