"""stream --mqtt: readings to a Mosquitto broker that the test starts on a
free port of 127.0.0.1 (persistence on, in a temporary directory), read back
with mosquitto_sub.

    python3 test_mqtt.py --tool PATH [TestCase ...]
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import tool_support as support
from tool_support import RUN_TIMEOUT_S, ToolTestCase

TOPIC = "strix/imu"
STATUS = TOPIC + "/status"
# The spool's layout: a header, then one slot per reading at seq modulo the
# queue size.
SPOOL_DATA_OFFSET = 128
SPOOL_SLOT_SIZE = 128
SUMMARY = re.compile(r"^strix-bno055: MQTT: (\d+) readings sent, (\d+) queued, (\d+) dropped")


def find_program(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/local/sbin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """Collects the lines of a child's pipe as they come."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, predicate, what):
        """Waits until predicate(lines) holds; the deadline only stops a hang."""
        deadline = time.monotonic() + RUN_TIMEOUT_S
        with self.cond:
            while not predicate(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise AssertionError(f"never saw {what}; got {self.lines[-5:]}")
                self.cond.wait(left)
            return list(self.lines)

    def snapshot(self):
        with self.cond:
            return list(self.lines)

    def join(self):
        self.thread.join(timeout=RUN_TIMEOUT_S)
        return self.snapshot()


def seqs_of(messages):
    """Sequence numbers in the order they arrived (a batch is a JSON array)."""
    out = []
    for m in messages:
        payload = json.loads(m)
        for obj in payload if isinstance(payload, list) else [payload]:
            out.append(obj["seq"])
    return out


class Mqtt(ToolTestCase):
    def setUp(self):
        super().setUp()
        self.programs = {n: find_program(n) for n in ("mosquitto", "mosquitto_sub", "mosquitto_passwd")}
        missing = [n for n, p in self.programs.items() if not p]
        if missing:
            self.skipTest(f"{', '.join(missing)} not installed (Debian mosquitto, mosquitto-clients)")
        result = support.run("stream", "--mqtt", "mqtt://127.0.0.1:1/t", "--sim", "--count", "1")
        if "built without MQTT" in result.stderr:
            self.skipTest("strix-bno055 was built without libmosquitto")
        self.port = free_port()
        self.url = f"mqtt://127.0.0.1:{self.port}/{TOPIC}"
        self.broker = None
        self.start_broker()

    def start_broker(self, extra=""):
        conf = self.path("mosquitto.conf")
        with open(conf, "w") as f:
            f.write(
                f"listener {self.port} 127.0.0.1\n"
                f"persistence true\npersistence_location {self.tmp}/\n"
                f"max_queued_messages 0\n{extra or 'allow_anonymous true'}\n"
            )
            if os.geteuid() == 0:
                f.write("user root\n")  # else it drops to a user that cannot read the temporary directory
        broker = self.start([self.programs["mosquitto"], "-c", conf], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + RUN_TIMEOUT_S
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or broker.poll() is not None:
                    self.fail(f"mosquitto did not start: {broker.stderr.read()}")
                time.sleep(0.05)
        self.broker = broker
        return broker

    def stop_broker(self):
        # SIGTERM: Mosquitto writes its persistence file on the way out (one
        # killed outright loses what it acknowledged since its last save,
        # which no client could make up for).
        self.broker.send_signal(signal.SIGTERM)
        self.broker.wait(timeout=RUN_TIMEOUT_S)

    def start(self, args, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        child = subprocess.Popen(args, text=True, **kwargs)

        def stop():
            if child.poll() is None:
                child.kill()
            child.wait(timeout=RUN_TIMEOUT_S)
            for stream in (child.stdin, child.stdout, child.stderr):
                if stream:
                    stream.close()

        self.addCleanup(stop)
        return child

    def subscribe(self, client_id, qos=1, topic=TOPIC, verbose=False):
        """A persistent session, created before this returns; yields Lines of
        its messages from the start of the session."""
        base = [self.programs["mosquitto_sub"], "-h", "127.0.0.1", "-p", str(self.port), "-t", topic,
                "-q", str(qos), "-c", "-i", client_id]
        subprocess.run(base + ["-E"], check=True, timeout=RUN_TIMEOUT_S, capture_output=True)
        child = self.start(base + (["-v"] if verbose else []))
        return Lines(child.stdout)

    def tool(self, *args, env=None):
        child = self.start([support.TOOL, "--sim", "stream", "--mqtt", self.url, *args], env=env)
        return child, Lines(child.stdout), Lines(child.stderr)

    def assertSummary(self, err_lines, sent, queued, dropped):
        summaries = [m.groups() for m in map(SUMMARY.match, err_lines) if m]
        self.assertEqual(summaries, [(str(sent), str(queued), str(dropped))], err_lines)

    def test_readings_are_the_json_rows_with_a_sequence_number(self):
        # (batch, QoS, messages expected for 20 readings: None for a bare object)
        for batch, qos, sizes in ((1, 1, [None] * 20), (7, 1, [7, 7, 6]), (1, 0, [None] * 20)):
            with self.subTest(batch=batch, qos=qos):
                sub = self.subscribe(f"content-{batch}-{qos}")
                child, out, err = self.tool("--count", "20", "--rate", "50", "--format", "json",
                                            "--mqtt-batch", str(batch), "--mqtt-qos", str(qos))
                self.assertEqual(child.wait(timeout=RUN_TIMEOUT_S), 0, err.join())
                rows = [json.loads(line) for line in out.join()]
                messages = sub.wait_for(lambda ls: len(ls) >= len(sizes), f"{len(sizes)} messages")
                self.assertEqual(len(messages), len(sizes))
                received = []
                for message, size in zip(messages, sizes):
                    payload = json.loads(message)
                    if size is None:
                        self.assertIsInstance(payload, dict)
                        payload = [payload]
                    self.assertEqual(len(payload), size or 1)
                    received += payload
                self.assertEqual(len(rows), 20)
                self.assertEqual([list(obj) for obj in received], [["seq", *row] for row in rows])
                self.assertEqual(received, [{"seq": i, **row} for i, row in enumerate(rows)])
                self.assertSummary(err.join(), 20, 0, 0)

    def outage(self, qos):
        """Readings at `qos` while the broker goes away and comes back."""
        # Long enough that the run cannot end before the broker is back,
        # however slow the machine: the broker stays away for 20 readings.
        count = 400
        sub = self.subscribe(f"outage-{qos}", qos=qos)
        child, out, err = self.tool("--count", str(count), "--rate", "50", "--mqtt-qos", str(qos), "--format", "json")
        sub.wait_for(lambda ls: len(ls) >= 10, "the first readings")
        self.stop_broker()
        err.wait_for(lambda ls: any("lost the MQTT broker" in line for line in ls), "the lost line")
        away_from = len(out.snapshot())
        out.wait_for(lambda ls: len(ls) >= away_from + 20, "readings queued while the broker is away")
        self.start_broker()
        self.assertEqual(child.wait(timeout=RUN_TIMEOUT_S), 0, err.join())
        lines = err.join()
        self.assertEqual(len([line for line in lines if "lost the MQTT broker" in line]), 1, lines)
        back = [line for line in lines if re.search(r"MQTT broker \S+ is back after \S+ s: \d+ readings queued", line)]
        self.assertEqual(len(back), 1, lines)
        self.assertSummary(lines, count, 0, 0)
        seqs = seqs_of(sub.wait_for(lambda ls: count - 1 in seqs_of(ls), "the last reading"))
        return count, seqs

    def test_broker_outage_qos1_delivers_every_reading_in_order(self):
        count, seqs = self.outage(1)
        first_seen = list(dict.fromkeys(seqs))
        self.assertEqual(first_seen, list(range(count)))

    def test_broker_outage_qos2_delivers_every_reading_once(self):
        count, seqs = self.outage(2)
        self.maxDiff = None
        self.assertEqual(seqs, list(range(count)))

    def test_spool_carries_the_queue_across_a_restart_of_the_tool(self):
        spool = self.path("imu.spool")
        sub = self.subscribe("spool")
        child, out, err = self.tool("--rate", "50", "--format", "json", "--mqtt-spool", spool)
        sub.wait_for(lambda ls: len(ls) >= 5, "the first readings")
        self.stop_broker()
        err.wait_for(lambda ls: any("lost the MQTT broker" in line for line in ls), "the lost line")
        out.wait_for(lambda ls: len(ls) >= 60, "readings taken while the broker is away")
        child.kill()  # no goodbye: what the spool holds is all there is
        child.wait(timeout=RUN_TIMEOUT_S)
        taken = [json.loads(line) for line in out.join()]

        self.start_broker()
        again, _, err2 = self.tool("--count", "10", "--rate", "50", "--mqtt-spool", spool)
        self.assertEqual(again.wait(timeout=RUN_TIMEOUT_S), 0, err2.join())
        summary = [m for m in map(SUMMARY.match, err2.join()) if m]
        self.assertEqual(len(summary), 1, err2.join())
        self.assertEqual(summary[0].group(2, 3), ("0", "0"))
        last = len(taken) + 10 - 1
        messages = sub.wait_for(lambda ls: last in seqs_of(ls), "the second run's readings")
        received = [json.loads(m) for m in messages]
        seqs = [obj["seq"] for obj in received]
        # Numbers go on across the runs; none is missing.
        self.assertEqual(sorted(set(seqs)), list(range(last + 1)))
        by_seq = {obj.pop("seq"): obj for obj in received}
        self.assertEqual([by_seq[i] for i in range(len(taken))], taken)

    def test_spool_skips_a_torn_record(self):
        # A crash (or power cut) in the middle of writing a reading leaves a
        # torn slot or a short file: neither may come back as a reading.
        spool = self.path("imu.spool")
        sub = self.subscribe("torn")
        child, out, err = self.tool("--rate", "50", "--format", "json", "--mqtt-spool", spool)
        sub.wait_for(lambda ls: len(ls) >= 3, "the first readings")
        self.stop_broker()
        err.wait_for(lambda ls: any("lost the MQTT broker" in line for line in ls), "the lost line")
        out.wait_for(lambda ls: len(ls) >= 20, "readings taken while the broker is away")
        child.kill()
        child.wait(timeout=RUN_TIMEOUT_S)
        taken = [json.loads(line) for line in out.join()]
        last = len(taken) - 1
        torn = last - 5

        def slot(seq):
            return SPOOL_DATA_OFFSET + seq * SPOOL_SLOT_SIZE  # the default queue is larger than any seq here

        with open(spool, "r+b") as f:
            f.seek(slot(torn) + 20)
            f.write(b"\xff\x00\xff")
            f.truncate(slot(last) + SPOOL_SLOT_SIZE // 2)
        self.start_broker()
        again, _, err2 = self.tool("--count", "1", "--mqtt-spool", spool)
        self.assertEqual(again.wait(timeout=RUN_TIMEOUT_S), 0, err2.join())
        kept = [i for i in range(last) if i != torn]
        # The torn last slot's number is free again: the new reading takes it.
        messages = sub.wait_for(lambda ls: set(seqs_of(ls)) >= {*kept, last}, "the kept and the new readings")
        received = {}
        for m in messages:
            obj = json.loads(m)
            received.setdefault(obj.pop("seq"), obj)
        self.assertEqual(sorted(received), sorted([*kept, last]))
        self.assertEqual([received[i] for i in kept], [taken[i] for i in kept])
        self.assertEqual(received[last]["time_s"], 0.0)  # the second run's

    def test_status_is_online_then_offline_when_the_tool_dies(self):
        status = self.subscribe("status", topic=STATUS)
        spool = self.path("imu.spool")
        child, _, err = self.tool("--rate", "20", "--mqtt-spool", spool)
        status.wait_for(lambda ls: ls == ["online"], "online")
        # Two tools on one spool would send each other's readings.
        second = support.run("--sim", "stream", "--mqtt", self.url, "--mqtt-spool", spool)
        self.assertFailsWith(second, 1, r"cannot use the spool .*imu\.spool: another strix-bno055 is using it$")
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=RUN_TIMEOUT_S)
        self.assertEqual(status.wait_for(lambda ls: len(ls) >= 2, "offline"), ["online", "offline"])
        # Retained: a dashboard that looks later sees it too.
        late = subprocess.run(
            [self.programs["mosquitto_sub"], "-h", "127.0.0.1", "-p", str(self.port), "-t", STATUS, "-C", "1",
             "-W", str(RUN_TIMEOUT_S)], capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(late.stdout, "offline\n")

    def test_a_broker_gone_at_the_end_leaves_readings_undelivered(self):
        # Enough readings that more than the queue holds are taken after the
        # broker went, however long its shutdown takes.
        count = 300
        sub = self.subscribe("gone")
        child, _, err = self.tool("--count", str(count), "--rate", "50", "--mqtt-queue", "10")
        sub.wait_for(lambda ls: len(ls) >= 3, "the first readings")
        self.stop_broker()
        self.assertEqual(child.wait(timeout=RUN_TIMEOUT_S), 1, err.join())
        lines = err.join()
        self.assertIn("strix-bno055: the MQTT queue is full (10 readings): the oldest are dropped", lines)
        (summary,) = [m for m in map(SUMMARY.match, lines) if m]
        sent, queued, dropped = map(int, summary.groups())
        self.assertEqual(sent + queued + dropped, count)
        self.assertEqual(queued, 10)
        self.assertGreater(dropped, 0)
        self.assertRegex(lines[-1], r"\(the queued are lost\)$")
        # Counted as sent only once acknowledged: the broker kept each for the
        # subscriber's session.
        self.start_broker()
        sub.wait_for(lambda ls: len(set(seqs_of(ls))) >= sent, f"{sent} readings")

    def test_bad_url_missing_broker_and_credentials(self):
        passwords = self.path("passwd")
        subprocess.run([self.programs["mosquitto_passwd"], "-c", "-b", passwords, "imu", "s3cret"], check=True,
                       capture_output=True, timeout=RUN_TIMEOUT_S)
        self.stop_broker()
        self.start_broker(f"allow_anonymous false\npassword_file {passwords}")
        right, wrong = self.path("right"), self.path("wrong")
        with open(right, "w") as f:
            f.write("imu\ns3cret\n")
        with open(wrong, "w") as f:
            f.write("imu\nguess\n")
        env = dict(os.environ, STRIX_MQTT_USERNAME="imu", STRIX_MQTT_PASSWORD="s3cret")
        ok = support.run("--sim", "stream", "--count", "2", "--mqtt", self.url, env=env)
        self.assertOk(ok)
        self.assertSummary(ok.stderr.splitlines(), 2, 0, 0)
        ok = support.run("--sim", "stream", "--count", "2", "--mqtt", self.url, "--mqtt-password-file", right)
        self.assertOk(ok)

        cases = [
            (["--mqtt", "http://127.0.0.1/t"], 2, r"invalid MQTT URL 'http://127.0.0.1/t': unknown scheme"),
            (["--mqtt", "mqtt://127.0.0.1:99999/t"], 2, r"invalid MQTT URL .*bad port"),
            (["--mqtt", "mqtt://127.0.0.1/a/#"], 2, r"invalid MQTT URL .*wildcards"),
            (["--mqtt", f"mqtt://imu:s3cret@127.0.0.1:{self.port}/t"], 2,
             r"a password does not belong on the command line"),
            (["--mqtt-qos", "1"], 2, r"apply with --mqtt only"),
            (["--mqtt", self.url, "--mqtt-qos", "3"], 2, r"invalid value '3' for --mqtt-qos"),
            (["--mqtt", f"mqtt://127.0.0.1:{free_port()}/t"], 1,
             r"cannot reach the MQTT broker 127\.0\.0\.1:\d+: Connection refused$"),
            (["--mqtt", self.url], 1, r"the MQTT broker 127\.0\.0\.1:\d+ refused the connection: not authorised$"),
            (["--mqtt", self.url, "--mqtt-password-file", wrong], 1,
             r"refused the connection: (not authorised|bad user name or password)$"),
            (["--mqtt", self.url, "--mqtt-password-file", self.path("none")], 1,
             r"cannot read the MQTT password file .*none: No such file or directory$"),
        ]
        for args, status, pattern in cases:
            with self.subTest(args=args):
                self.assertFailsWith(support.run("--sim", "stream", "--count", "2", *args), status, pattern)

    def test_tls_checks_the_broker_certificate(self):
        openssl = shutil.which("openssl")
        if not openssl:
            self.skipTest("openssl not installed")

        def sh(*args):
            subprocess.run([openssl, *args], check=True, capture_output=True, timeout=RUN_TIMEOUT_S)

        ca, ca_key, cert, key, csr, ext = (self.path(n) for n in ("ca.pem", "ca.key", "server.pem", "server.key",
                                                                  "server.csr", "ext.cnf"))
        sh("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
           "-subj", "/CN=strix test CA")
        sh("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        sh("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
           "-extfile", ext)
        self.stop_broker()
        self.start_broker(f"allow_anonymous true\ncafile {ca}\ncertfile {cert}\nkeyfile {key}")
        url = f"mqtts://localhost:{self.port}/{TOPIC}"
        ok = support.run("--sim", "stream", "--count", "2", "--mqtt", url, "--mqtt-cafile", ca)
        self.assertOk(ok)
        self.assertSummary(ok.stderr.splitlines(), 2, 0, 0)
        cases = [
            # The test CA is not in the system's store.
            ([], r"cannot reach the MQTT broker localhost:\d+: a TLS error occurred.*certificate verify failed"),
            (["--mqtt-cafile", self.path("none.pem")], r"cannot use the CA file .*none\.pem: No such file"),
        ]
        for args, pattern in cases:
            with self.subTest(args=args):
                result = support.run("--sim", "stream", "--count", "2", "--mqtt", url, *args)
                self.assertFailsWith(result, 1, pattern)


if __name__ == "__main__":
    support.main()
