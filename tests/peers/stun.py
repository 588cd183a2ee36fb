"""A STUN binding responder on 127.0.0.1, so ICE gathering never leaves this machine."""
import socket
import threading

from aioice import stun


class StunServer:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.url = f"stun:127.0.0.1:{self.port}"
        self.requests = 0
        self.delay = 0.0  # seconds before each reply, to hold ICE gathering open
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="stun", daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, addr = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                request = stun.parse_message(data)
            except ValueError:
                continue
            if request.message_method != stun.Method.BINDING:
                continue
            self.requests += 1
            reply = stun.Message(message_method=stun.Method.BINDING,
                                 message_class=stun.Class.RESPONSE,
                                 transaction_id=request.transaction_id)
            reply.attributes["XOR-MAPPED-ADDRESS"] = addr
            if self.delay:
                threading.Timer(self.delay, self._send, (bytes(reply), addr)).start()
            else:
                self._send(bytes(reply), addr)

    def _send(self, data, addr):
        try:
            self.sock.sendto(data, addr)
        except OSError:  # closed meanwhile
            pass

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
