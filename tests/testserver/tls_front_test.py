#!/usr/bin/env python3
"""The TLS front end's relay (tls_front.py) on its own, on Linux, with the run's certificates
made in a scratch folder and nothing added to the host's bundle: what the wine run's HTTPS
cases rely on when a server drops, cuts or closes, and how a lease ends.
Usage: tls_front_test.py (python3 -m unittest conventions)."""

import os
import socket
import ssl
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tls_front  # noqa: E402

WAIT_S = 10  # every socket wait; a failing relay ends a case, never hangs it


class PlainServer:
    """Accepts connections and hands each accepted socket to `answer` on a thread of its own."""

    def __init__(self, answer):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.first_accepted = threading.Event()
        self.answer = answer
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            conn.settimeout(WAIT_S)
            self.accepted.append(conn)
            self.first_accepted.set()
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def close(self):
        tls_front.close_socket(self.listener)
        for conn in self.accepted:
            conn.close()


class TlsFrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.TemporaryDirectory(prefix="velmora-tls-front-test.")
        tls_front.make_certificates(cls.state.name)
        cls.contexts = tls_front.contexts_of(cls.state.name)
        cls.client_context = ssl.create_default_context(cafile=os.path.join(cls.state.name, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.state.cleanup()

    def front(self, answer, certificate="loopback"):
        server = PlainServer(answer)
        self.addCleanup(server.close)
        front = tls_front.Front(self.contexts[certificate], server.port)
        self.addCleanup(front.close)
        return server, front

    def connect(self, port, host="127.0.0.1"):
        raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        return self.client_context.wrap_socket(raw, server_hostname=host, suppress_ragged_eofs=False)

    @staticmethod
    def read_to_end(tls):
        """(bytes read, how it ended: "close_notify", "cut" or "reset")."""
        data = b""
        while True:
            try:
                piece = tls.recv(65536)
            except ssl.SSLEOFError:
                return data, "cut"
            except ConnectionResetError:
                return data, "reset"
            if not piece:
                return data, "close_notify"
            data += piece

    def test_bytes_pass_both_ways_and_the_servers_close_arrives_as_a_cut(self):
        # As the Linux test server drops a body: what was sent arrives, then the connection ends
        # without a close_notify, so a client cannot take the cut body for a whole one.
        def answer(conn):
            request = conn.recv(100)
            conn.sendall(b"echo:" + request + os.urandom(200_000))
            conn.close()

        _, front = self.front(answer)
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host), self.connect(front.port, host) as tls:
                tls.sendall(b"hello")
                data, ending = self.read_to_end(tls)
                self.assertEqual(data[:10], b"echo:hello")
                self.assertEqual(len(data), 10 + 200_000)
                self.assertEqual(ending, "cut")

    def test_the_clients_close_closes_the_servers_side(self):
        seen = []
        done = threading.Event()

        def answer(conn):
            seen.append(conn.recv(100))
            seen.append(conn.recv(100))  # b"" once the client has gone
            done.set()

        _, front = self.front(answer)
        tls = self.connect(front.port)
        self.addCleanup(tls.close)
        tls.sendall(b"x")
        # The client's end of the stream (FIN). Closing the socket outright would send a reset
        # whenever the server's session tickets sit unread in it, and a reset may take the "x"
        # still queued at the front end with it.
        tls.shutdown(socket.SHUT_WR)
        self.assertTrue(done.wait(WAIT_S))
        self.assertEqual(seen, [b"x", b""])

    def test_every_tls_connection_is_one_server_connection_also_a_refused_one(self):
        # The server counts connections; one whose certificate the client refuses counts too.
        server, front = self.front(lambda conn: conn.recv(100), certificate="other-host")
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.connect(front.port)
        # The server's accepting thread may take it a moment after the client gave up.
        self.assertTrue(server.first_accepted.wait(WAIT_S))
        self.assertEqual(len(server.accepted), 1)

    def test_closing_the_control_connection_ends_the_port_and_its_connections(self):
        control_listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(control_listener.close)
        server = PlainServer(lambda conn: conn.recv(100))
        self.addCleanup(server.close)
        control = socket.create_connection(control_listener.getsockname(), timeout=WAIT_S)
        accepted, _ = control_listener.accept()
        serving = threading.Thread(target=tls_front.serve_control, args=(accepted, self.contexts))
        serving.start()
        control.sendall(f"ping\nfront {server.port} loopback\n".encode())
        answers = control.makefile("rb")
        self.assertEqual(answers.readline(), b"pong\n")
        port = int(answers.readline())
        tls = self.connect(port)
        answers.close()
        control.close()
        serving.join(WAIT_S)
        self.assertFalse(serving.is_alive())
        self.assertIn(self.read_to_end(tls)[1], ("cut", "reset"))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)


if __name__ == "__main__":
    unittest.main()
