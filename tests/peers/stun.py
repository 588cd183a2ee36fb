"""A STUN binding responder on 127.0.0.1, so ICE gathering never leaves this machine."""
import socket
import threading

from aioice import stun


def keep_ice_local(stun_url=None, set=setattr):
    """Keep ICE on this machine: host candidates on 127.0.0.1 alone (aioice leaves loopback out of
    its own) and, given `stun_url`, that STUN server for the streamer and no TURN relay. `set` does
    each change (a fixture passes `monkeypatch.setattr`, so that they are undone)."""
    import aioice.ice
    set(aioice.ice, "get_host_addresses", lambda use_ipv4, use_ipv6: ["127.0.0.1"])
    if stun_url is not None:
        from kestrelix import config, webrtc_streamer
        set(webrtc_streamer, "STUN_URL", stun_url)
        set(config, "TURN_USERNAME", None)
        set(config, "TURN_CREDENTIAL", None)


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
