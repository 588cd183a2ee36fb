"""A link with a round trip that TCP feels end to end, for benches (this kernel has no netem).

Two network namespaces, the client's and the server's, are joined through this one by two veth
pairs; a bridge process here reads every Ethernet frame that arrives on one pair's end (a packet
socket) and writes it to the other pair's end once it has been held for half the round trip.
Nothing terminates TCP on the way: the handshake, the ACK clock, the congestion and receive
windows and the sender's socket buffer all work across the delay, as over a real link. Both
namespaces use the first TCP congestion control of those given that a namespace may choose here
(`congestion`): cubic, Linux's default, else reno, which behaves alike on a link without loss
(both only grow their window). Left alone, a new namespace takes this machine's control,
whatever it is: with BBR, for one, the sender's window drops to 4 segments for about 200 ms plus
a round trip every 10 s. The link
delays, it does not throttle (no bandwidth limit); the bridge holds at most `HOLD_LIMIT` bytes
per direction and drops frames beyond that, as a router's queue would (the drops are counted).

    client namespace                     this namespace                    server namespace
    kxc  169.254.77.1 ==veth== kxc-br [bridge: RTT/2 each way] kxs-br ==veth== kxs  169.254.77.2
    kxd  169.254.78.1 ==================== veth (no delay) ==================== kxd-s 169.254.78.2

The second pair joins the two namespaces directly, for a bench's own questions to the server
(which must not queue behind the measured traffic). The addresses are link-local: they exist only
inside these namespaces, which live inside the bench's private one.

The frames keep their segmentation offload (the packet sockets carry the virtio-net header), so
TCP segments of one send cross the bridge together and the bridge stays cheap at tens of MB/s;
the segments' sizes are those of a 1500-byte MTU.

Each namespace is held by a small process (`unshare -n`) that ends when its standard input
closes, and the bridge ends the same way: the namespaces, the veth pairs with them and the bridge
all go when the bench ends, however it ends. Run as root inside a private network namespace
(`enter_private_namespace`).

    with DelayLink() as link:
        link.set_rtt(100)                              # ms
        server = link.server.popen([python, "server.py"])   # listens on 0.0.0.0
        subprocess.run(link.client.prefix + [python, "client.py", link.SERVER])
"""
import collections
import os
import select
import socket
import subprocess
import sys
import time

SOL_PACKET = 263
PACKET_VNET_HDR = 15
SO_RCVBUFFORCE, SO_SNDBUFFORCE = 33, 32
ETH_P_ALL = 3
HOLD_LIMIT = 64 << 20   # bytes held per direction before the bridge drops frames

HOLDER = ("ip link set lo up && "
          "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; done 2>/dev/null; "
          "echo up && exec cat > /dev/null")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, text=True)


class Namespace:
    """A network namespace with `lo` up and no IPv6 chatter, held by a process that ends when its
    standard input closes. `prefix` runs a command inside it."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", HOLDER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "up":
            self.close()
            raise RuntimeError("could not make a network namespace (unshare -n needs root)")
        self.pid = self.holder.pid
        self.prefix = ["nsenter", "-t", str(self.pid), "-n"]

    def ip(self, *args):
        subprocess.run([*self.prefix, "ip", *args], check=True, capture_output=True, text=True)

    def congestion(self, name):
        """Make `name` the TCP congestion control of new connections here; False when this
        machine lets a namespace choose only others (tcp_allowed_congestion_control)."""
        return subprocess.run([*self.prefix, "sysctl", "-qw", f"net.ipv4.tcp_congestion_control={name}"],
                              capture_output=True).returncode == 0

    def popen(self, command, **kwargs):
        return subprocess.Popen([*self.prefix, *command], **kwargs)

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(5)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()


class DelayLink:
    CLIENT, SERVER = "169.254.77.1", "169.254.77.2"                # through the bridge
    CLIENT_DIRECT, SERVER_DIRECT = "169.254.78.1", "169.254.78.2"  # no delay

    def __init__(self, congestion=("cubic", "reno")):
        # The link's ends and settings go into the namespace this runs in: never the machine's own.
        others = [name for _, name in socket.if_nameindex() if name != "lo"]
        if others:
            raise RuntimeError(f"a delay link is made only inside a private network namespace with lo alone "
                               f"(here also: {', '.join(others)})")
        self.client = self.server = self.bridge = None
        self.rtt = None
        self.reports = []    # the bridge's closing line, per round trip it ran
        try:
            self.client, self.server = Namespace(), Namespace()
            self.congestion = next((cc for cc in congestion if all(ns.congestion(cc) for ns in (self.client, self.server))),
                                   None)
            if self.congestion is None:
                raise RuntimeError(f"none of the TCP congestion controls {congestion} can be chosen in a network"
                                   " namespace here (net.ipv4.tcp_allowed_congestion_control)")
            for here in ("all", "default"):
                _write(f"/proc/sys/net/ipv6/conf/{here}/disable_ipv6", "1")
            for end, inside, ns, address in (("kxc-br", "kxc", self.client, self.CLIENT),
                                             ("kxs-br", "kxs", self.server, self.SERVER)):
                ip("link", "add", end, "type", "veth", "peer", "name", inside, "netns", str(ns.pid))
                ip("link", "set", end, "up")
                ns.ip("addr", "add", f"{address}/24", "dev", inside)
                ns.ip("link", "set", inside, "up")
            ip("link", "add", "kxd", "netns", str(self.client.pid), "type", "veth",
               "peer", "name", "kxd-s", "netns", str(self.server.pid))
            for ns, name, address in ((self.client, "kxd", self.CLIENT_DIRECT),
                                      (self.server, "kxd-s", self.SERVER_DIRECT)):
                ns.ip("addr", "add", f"{address}/24", "dev", name)
                ns.ip("link", "set", name, "up")
        except BaseException:
            self.close()
            raise

    def set_rtt(self, rtt_ms):
        """(Re)start the bridge with a round trip of `rtt_ms` (half of it each way)."""
        if self.bridge is not None and self.rtt == rtt_ms:
            return
        self.stop_bridge()
        self.bridge = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--bridge", "kxc-br", "kxs-br",
                                        str(rtt_ms / 2000)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.bridge.stdout.readline().strip() != "ready":
            raise RuntimeError("the link's bridge did not start")
        self.rtt = rtt_ms

    def stop_bridge(self):
        if self.bridge is None:
            return
        self.bridge.stdin.close()
        try:
            line = self.bridge.stdout.read().strip()
            self.bridge.wait(10)
        except subprocess.TimeoutExpired:
            self.bridge.kill()
            line = "(the bridge did not stop)"
        self.reports.append((self.rtt, line))
        self.bridge = None

    def close(self):
        try:
            self.stop_bridge()
        finally:
            for ns in (self.client, self.server):
                if ns is not None:
                    ns.close()
            for end in ("kxc-br", "kxs-br"):   # gone with the namespaces, or soon after
                subprocess.run(["ip", "link", "del", end], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _write(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
    except OSError:
        pass   # no IPv6 in this kernel


# --- the bridge (a process of its own) ------------------------------------------------------------

def packet_socket(interface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)   # frames keep their offload, as the kernel had them
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, 16 << 20)
    s.bind((interface, ETH_P_ALL))
    s.setblocking(False)
    return s


def bridge(a, b, one_way):
    """Forward frames between interfaces `a` and `b`, each `one_way` seconds after it arrived, in
    order, until standard input closes; then print what was forwarded and dropped."""
    socks = {a: packet_socket(a), b: packet_socket(b)}
    towards = {a: b, b: a}
    queues = {a: collections.deque(), b: collections.deque()}   # by arrival side: (due, frame)
    held = {a: 0, b: 0}
    most_held = {a: 0, b: 0}
    forwarded = {a: 0, b: 0}
    dropped = {a: 0, b: 0}
    late = {a: [], b: []}        # how long after its due time each frame left (s)
    by_fd = {s.fileno(): name for name, s in socks.items()}
    stdin = sys.stdin.fileno()
    print("ready", flush=True)
    while True:
        heads = [q[0][0] for q in queues.values() if q]
        timeout = max(0.0, min(heads) - time.monotonic()) if heads else None
        readable, _, _ = select.select([stdin, *by_fd], [], [], timeout)
        if stdin in readable and not os.read(stdin, 4096):
            break
        for fd in readable:
            side = by_fd.get(fd)
            if side is None:
                continue
            while True:
                try:
                    frame, address = socks[side].recvfrom(1 << 17)
                except BlockingIOError:
                    break
                if address[2] == socket.PACKET_OUTGOING:   # what this bridge wrote
                    continue
                if held[side] + len(frame) > HOLD_LIMIT:
                    dropped[side] += 1
                    continue
                queues[side].append((time.monotonic() + one_way, frame))
                held[side] += len(frame)
                most_held[side] = max(most_held[side], held[side])
        now = time.monotonic()
        for side, queue in queues.items():
            while queue and queue[0][0] <= now:
                due, frame = queue.popleft()
                held[side] -= len(frame)
                try:
                    socks[towards[side]].send(frame)
                    forwarded[side] += 1
                    late[side].append(now - due)
                except OSError:
                    dropped[side] += 1
    def lateness(values):
        values = sorted(values) or [0.0]
        return (f"sent {values[len(values) // 2] * 1e3:.2f} ms (median), {values[int(len(values) * 0.99)] * 1e3:.2f} ms"
                f" (p99), {values[-1] * 1e3:.1f} ms (max) after due")
    print("; ".join(f"{side} to {towards[side]}: {forwarded[side]} frames forwarded, {dropped[side]} dropped, "
                    f"at most {most_held[side] / 2 ** 20:.1f} MB held, {lateness(late[side])}"
                    for side in (a, b)), flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--bridge"]:
        bridge(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit(__doc__)
