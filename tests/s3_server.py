"""A local S3-compatible server for the tests: moto's standalone server on 127.0.0.1.

Every request must carry a valid Signature Version 4 signature made with the access key this
script creates, so a wrongly signed request fails as it would against a real service.

    s3_server.py start STATE_FILE   starts the server in the background and returns once it
                                    answers; STATE_FILE then holds one "name=value" line each for
                                    endpoint, https_endpoint, ca_file, bucket, access_key,
                                    secret_key and pid

The same store is also served over TLS (https_endpoint) with a self-signed certificate for
127.0.0.1, which ca_file holds for the clients to trust.
    s3_server.py stop STATE_FILE    stops the server that `start` recorded there

Scripts that need the server for a while use `Running` instead.
"""

import datetime
import ipaddress
import json
import os
import signal
import subprocess
import sys
import threading
import time

BUCKET = "tarnwick-test"
START_TIMEOUT_SECONDS = 120


def write_self_signed_certificate(cert_file: str, key_file: str) -> None:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    with open(cert_file, "wb") as out:
        out.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as out:
        out.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )


def start_tls_server(state_file: str) -> str:
    """Serves the same store over TLS; returns its endpoint."""
    from moto.moto_server.werkzeug_app import (
        DomainDispatcherApplication,
        MotoRequestHandler,
        create_backend_app,
    )
    from werkzeug.serving import make_server

    cert_file, key_file = state_file + ".crt", state_file + ".key"
    write_self_signed_certificate(cert_file, key_file)
    server = make_server(
        "127.0.0.1",
        0,
        DomainDispatcherApplication(create_backend_app),
        threaded=True,
        request_handler=MotoRequestHandler,
        ssl_context=(cert_file, key_file),
    )
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"https://127.0.0.1:{server.server_address[1]}"


def serve(state_file: str) -> None:
    # Authentication applies from the first request on; the user and its key are made directly
    # in the server's model, which needs no request.
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "0"
    import boto3
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.iam.models import iam_backends
    from moto.server import ThreadedMotoServer

    iam = iam_backends[DEFAULT_ACCOUNT_ID]["global"]
    iam.create_user(region_name="us-east-1", user_name="tarnwick")
    iam.put_user_policy(
        "tarnwick",
        "everything-in-s3",
        json.dumps(
            {
                "Version": "2012-10-17",
                "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
            }
        ),
    )
    key = iam.create_access_key("tarnwick")

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    endpoint = f"http://{host}:{port}"
    https_endpoint = start_tls_server(state_file)

    # The bucket is made over the wire with the new key, which also proves that signed requests
    # are accepted.
    boto3.client(
        "s3",
        endpoint_url=endpoint,
        region_name="us-east-1",
        aws_access_key_id=key.access_key_id,
        aws_secret_access_key=key.secret_access_key,
    ).create_bucket(Bucket=BUCKET)

    temporary = state_file + ".partial"
    with open(temporary, "w") as out:
        out.write(f"endpoint={endpoint}\n")
        out.write(f"https_endpoint={https_endpoint}\n")
        out.write(f"ca_file={state_file}.crt\n")
        out.write(f"bucket={BUCKET}\n")
        out.write(f"access_key={key.access_key_id}\n")
        out.write(f"secret_key={key.secret_access_key}\n")
        out.write(f"pid={os.getpid()}\n")
    os.replace(temporary, state_file)

    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    server.stop()


def read_state(state_file: str) -> dict:
    with open(state_file) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def start(state_file: str) -> int:
    stop(state_file)
    log = open(state_file + ".log", "w")
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    child = subprocess.Popen(
        [sys.executable, __file__, "serve", state_file],
        stdout=log,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        start_new_session=True,
    )
    deadline = time.monotonic() + START_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(state_file):
            print(f"s3 server: {read_state(state_file)['endpoint']}")
            return 0
        if child.poll() is not None:
            break
        time.sleep(0.1)
    child.kill()
    with open(state_file + ".log") as f:
        sys.stderr.write(f.read())
    print("s3 server: did not start", file=sys.stderr)
    return 1


def stop(state_file: str) -> int:
    if not os.path.exists(state_file):
        return 0
    pid = int(read_state(state_file)["pid"])
    os.remove(state_file)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return 0
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    return 0


class Running:
    """The server for the length of a `with` block, started and stopped through this script in a
    child process (which blocks signals while it starts the server); entering gives its state."""

    def __init__(self, work_dir: str) -> None:
        self.state_file = os.path.join(work_dir, "s3-server.state")

    def __enter__(self) -> dict:
        subprocess.run([sys.executable, __file__, "start", self.state_file], check=True,
                       stdout=subprocess.DEVNULL)
        return read_state(self.state_file)

    def __exit__(self, *_: object) -> None:
        subprocess.run([sys.executable, __file__, "stop", self.state_file], check=False)


def main() -> int:
    command, state_file = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "serve":
        serve(state_file)
        return 0
    return {"start": start, "stop": stop}[command](state_file)


if __name__ == "__main__":
    sys.exit(main())
