"""A PostgreSQL server for tests: Debian's postgres, a cluster in a temporary
folder, on a free TCP port (TLS with a certificate of a CA made here) and its
own Unix socket folder. initdb refuses to run as root, so under root the
cluster belongs to an account made for it (removed at the end). Roles: an
administrator (trust over the socket), and per database an owner and a
service role that log in with passwords from passfiles."""

import os
import random
import shutil
import subprocess
import tempfile

from relay_env import account_tag, free_port, make_ca, must, run, wait_until

PG_BIN = "/usr/lib/postgresql/15/bin"
ADMIN = "bkl_admin"


def make_tls(d, name):
    """A CA and a server certificate it signed for `name` (and 127.0.0.1)."""
    make_ca(d, (name,), stem="server", ca_name=f"database test CA {os.path.basename(d)}")


class Postgres:
    """`name` is the server's name in its certificate and in the URLs below;
    `listen` the addresses it takes TCP connections on, from `clients`."""

    def __init__(self, name="localhost", listen=("127.0.0.1",), clients=("127.0.0.1/32",)):
        self.name = name
        self.tag = account_tag(("bkp",))
        self.dir = tempfile.mkdtemp(prefix="relay-pg-")
        os.chmod(self.dir, 0o755)
        self.user = None
        self.proc = None
        self.as_user = []
        self.port = free_port()
        self.sockdir = f"{self.dir}/sock"
        self.data = f"{self.dir}/data"
        os.makedirs(self.sockdir)
        os.makedirs(f"{self.dir}/tls")
        os.makedirs(f"{self.dir}/wrong")
        make_tls(f"{self.dir}/tls", name)
        make_tls(f"{self.dir}/wrong", name)
        self.ca = f"{self.dir}/tls/ca.pem"
        self.wrong_ca = f"{self.dir}/wrong/ca.pem"
        as_user = []
        if os.geteuid() == 0:
            self.user = f"bkp{self.tag}"
            must(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                  "--shell", "/usr/sbin/nologin", self.user])
            for p in (self.sockdir, f"{self.dir}/tls"):
                shutil.chown(p, self.user, self.user)
            shutil.chown(f"{self.dir}/tls/server.key", self.user, self.user)
            as_user = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}",
                       "--clear-groups"]
        os.chmod(f"{self.dir}/tls/server.key", 0o600)
        os.makedirs(self.data)
        if self.user:
            shutil.chown(self.data, self.user, self.user)
        must(as_user + [f"{PG_BIN}/initdb", "-D", self.data, "-U", ADMIN, "--auth-local=trust",
                        "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"])
        with open(f"{self.data}/postgresql.conf", "a") as f:
            f.write(f"listen_addresses = '{','.join(listen)}'\nport = {self.port}\n"
                    f"unix_socket_directories = '{self.sockdir}'\n"
                    f"ssl = on\nssl_cert_file = '{self.dir}/tls/server.pem'\n"
                    f"ssl_key_file = '{self.dir}/tls/server.key'\n"
                    "fsync = off\nshared_buffers = 16MB\nmax_connections = 60\n"
                    "log_connections = on\n")
        with open(f"{self.data}/pg_hba.conf", "w") as f:
            f.write("local all all trust\n" +
                    "".join(f"hostssl all all {c} scram-sha-256\n" for c in clients))
        self.log = open(f"{self.dir}/postgres.log", "ab")
        self.as_user = as_user
        self.start()
        self.databases = 0

    def start(self):
        self.proc = subprocess.Popen(self.as_user + [f"{PG_BIN}/postgres", "-D", self.data],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        if not wait_until(lambda: run([f"{PG_BIN}/pg_isready", "-h", self.sockdir, "-p",
                                       str(self.port)]).returncode == 0, 30):
            self.close()
            raise RuntimeError("postgres did not start")

    def stop(self):
        """Fast shutdown: ends the sessions, then the server."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)

    def restart(self):
        self.stop()
        self.start()

    def sql(self, text, db="postgres", role=ADMIN, check=True):
        """Runs SQL over the socket; returns psql's result (stdout, rows unaligned)."""
        r = run([f"{PG_BIN}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                 self.sockdir, "-p", str(self.port), "-U", role, "-d", db, "-c", text])
        if check and r.returncode != 0:
            raise RuntimeError(f"psql failed: {r.stderr}")
        return r

    def database(self):
        """A fresh database with its own owner and service roles. Returns a dict:
        name, owner, service, password of each, and the socket URL of each."""
        self.databases += 1
        n = f"{self.tag}_{self.databases}"
        d = {"name": f"relay_{n}", "owner": f"relay_owner_{n}", "service": f"relay_svc_{n}",
             "owner_password": f"o{random.getrandbits(64):x}",
             "service_password": f"s{random.getrandbits(64):x}"}
        self.sql(f"CREATE ROLE {d['owner']} LOGIN PASSWORD '{d['owner_password']}'")
        self.sql(f"CREATE ROLE {d['service']} LOGIN PASSWORD '{d['service_password']}'")
        self.sql(f"CREATE DATABASE {d['name']} OWNER {d['owner']}")
        # Nobody but the owner connects by default.
        self.sql(f"REVOKE ALL ON DATABASE {d['name']} FROM PUBLIC")
        self.sql(f"GRANT CONNECT ON DATABASE {d['name']} TO {d['service']}")
        for who in ("owner", "service"):
            d[f"{who}_socket"] = self.socket_url(d[who], d["name"])
        return d

    def socket_url(self, role, db):
        return f"postgresql:///{db}?host={self.sockdir}&port={self.port}&user={role}"

    def tls_url(self, role, db, passfile, ca=None, extra=""):
        return (f"postgresql://{role}@{self.name}:{self.port}/{db}?sslrootcert={ca or self.ca}"
                f"&passfile={passfile}{extra}")

    def passfile(self, path, role, password, owner=None):
        with open(path, "w") as f:
            f.write(f"{self.name}:{self.port}:*:{role}:{password}\n")
        os.chmod(path, 0o600)
        if owner:
            shutil.chown(path, owner, owner)
        return path

    def log_text(self):
        with open(f"{self.dir}/postgres.log", "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        self.stop()
        self.log.close()
        if self.user:
            run(["pkill", "-KILL", "-u", self.user])
            run(["userdel", self.user])
        if not os.environ.get("KEEP_RELAY_TEST"):
            shutil.rmtree(self.dir, ignore_errors=True)
