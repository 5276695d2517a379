"""Plays a pre-encoded H.264 stream out at a fixed rate over loopback WebRTC
to several receivers at once (one GStreamer webrtcbin each, all fed by one
payloader per track), and notes when each frame's last packet left for each
of them.

Speaks JSON lines: prints {"offer": sdp, "peer": name} for each --peer once
its candidates are gathered, reads {"answer": sdp, "peer": name}, starts the
stream when every peer is connected, and at the end prints
{"sent": {name: [ns, ...]}, "frames": n}: CLOCK_MONOTONIC instants at which
the last packet of frame 0, 1, ... of the first track was handed to the
socket. With --tracks 2 every peer gets the same stream as a second video
track (its own payloader and SSRC); --sent-file then receives
{"tracks": {name: [[ns, ...], [ns, ...]]}, "frames": n} as well, one list
per track. --frames longer than the file plays it again from the start (it
must begin with a keyframe).
"""
import argparse
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

PT = 96
# One SSRC per track, so that the packet probe can tell the tracks apart.
SSRCS = [0x4D560000 + i for i in range(2)]
CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=%d,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42c02a" % PT)


def track_caps(track):
    # The SSRC in the caps puts it in the offer (a=ssrc), which is how the
    # room tells two tracks of one payload type apart.
    return CAPS + ",ssrc=(uint)%d" % SSRCS[track]


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def access_units(path):
    """The stream split before each access unit delimiter (00 00 00 01 09)."""
    data = open(path, "rb").read()
    starts = []
    i = data.find(b"\x00\x00\x00\x01\x09")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\x00\x00\x00\x01\x09", i + 5)
    starts.append(len(data))
    return [data[a:b] for a, b in zip(starts, starts[1:])]


kept = []


def loopback_only(webrtc):
    # webrtcbin hands its ICE object out floating: the Python wrapper must
    # live as long as the element or it takes the object with it.
    ice = webrtc.get_property("ice-agent")
    agent = ice.get_property("agent")
    kept.extend([ice, agent])
    addr = Nice.Address.new()
    addr.set_from_string("127.0.0.1")
    agent.add_local_address(addr)


class Peer:
    def __init__(self, name, pipeline, tees):
        self.name = name
        # Per track: send instants by frame, and the last RTP timestamp seen.
        self.sent = [[] for _ in tees]
        self.last_ts = [None for _ in tees]
        self.webrtc = Gst.ElementFactory.make("webrtcbin", name)
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        loopback_only(self.webrtc)
        pipeline.add(self.webrtc)
        self.transceivers = []
        for i, tee in enumerate(tees):
            queue = Gst.ElementFactory.make("queue")
            pipeline.add(queue)
            tee.link(queue)
            # Caps up front: no data flows until every peer is connected.
            sink = self.webrtc.request_pad_simple("sink_%u")
            transceiver = sink.get_property("transceiver")
            transceiver.set_property("codec-preferences", Gst.Caps.from_string(track_caps(i)))
            self.transceivers.append(transceiver)
            queue.get_static_pad("src").link(sink)
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.webrtc.connect("notify::connection-state", lambda *a: on_state())
        self.offered = False

    def make_offer(self):
        # Once, when the codec is set (negotiation-needed may come before).
        for transceiver in self.transceivers:
            transceiver.set_property("direction",
                                     GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        promise = Gst.Promise.new_with_change_func(self.on_offer, None)
        self.webrtc.emit("create-offer", None, promise)
        return False

    def on_offer(self, promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        if offer is None:
            print("sender: no offer: %s" % reply.to_string(), file=sys.stderr)
            os._exit(1)
        self.webrtc.emit("set-local-description", offer, None)

    def on_gathering(self, webrtc, _):
        state = webrtc.get_property("ice-gathering-state")
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE and not self.offered:
            self.offered = True
            sdp = webrtc.get_property("local-description").sdp.as_text()
            say({"offer": sdp, "peer": self.name})

    def answer(self, text):
        _, sdp = GstSdp.SDPMessage.new_from_text(text)
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
        self.webrtc.emit("set-remote-description", answer, None)

    def connected(self):
        return (self.webrtc.get_property("connection-state") ==
                GstWebRTC.WebRTCPeerConnectionState.CONNECTED)

    def watch_packets(self):
        """Notes the instant each frame's last packet reaches the socket's sink."""
        it = self.webrtc.iterate_recurse()
        while True:
            ok, elem = it.next()
            if ok != Gst.IteratorResult.OK:
                break
            if elem.get_factory() and elem.get_factory().get_name() == "nicesink":
                elem.get_static_pad("sink").add_probe(
                    Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.on_packet)

    def on_packet(self, pad, info):
        now = time.monotonic_ns()
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            lst = info.get_buffer_list()
            bufs = [lst.get(i) for i in range(lst.length())]
        else:
            bufs = [info.get_buffer()]
        for buf in bufs:
            head = buf.extract_dup(0, 12)
            # The RTP header stays in clear under SRTP. Frames are told apart
            # by timestamp: an IDR's parameter sets may carry a marker too.
            if len(head) == 12 and head[0] >> 6 == 2 and head[1] & 0x7F == PT:
                ssrc = int.from_bytes(head[8:12], "big")
                if ssrc not in SSRCS[:len(self.sent)]:
                    if ssrc not in unknown:
                        unknown.add(ssrc)
                        print("sender: packet of unknown SSRC %08x" % ssrc, file=sys.stderr)
                    continue
                track = SSRCS.index(ssrc)
                ts = int.from_bytes(head[4:8], "big")
                if ts != self.last_ts[track]:
                    self.last_ts[track] = ts
                    self.sent[track].append(now)
                self.sent[track][-1] = now
        return Gst.PadProbeReturn.OK


peers = []
started = False
unknown = set()


def on_state():
    GLib.idle_add(maybe_start)


def maybe_start():
    global started
    if started or not all(p.connected() for p in peers):
        return False
    started = True
    for p in peers:
        p.watch_packets()
    threading.Thread(target=play, daemon=True).start()
    return False


def play():
    time.sleep(args.settle)
    period = 1.0 / args.fps
    t0 = time.monotonic()
    # Timestamps by frame number, not by push: a burst after a stall must
    # still give every frame an RTP timestamp of its own.
    base = pipeline.get_clock().get_time() - pipeline.get_base_time()
    frames = args.frames or len(units)
    for n in range(frames):
        delay = t0 + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        buf = Gst.Buffer.new_wrapped(units[n % len(units)])
        buf.pts = base + n * Gst.SECOND // args.fps
        buf.duration = Gst.SECOND // args.fps
        src.emit("push-buffer", buf)
    time.sleep(1.0)
    if args.sent_file:
        with open(args.sent_file + ".part", "w") as out:
            json.dump({"tracks": {p.name: p.sent for p in peers}, "frames": frames}, out)
        os.rename(args.sent_file + ".part", args.sent_file)
    say({"sent": {p.name: p.sent[0] for p in peers}, "frames": frames})


def read_commands():
    for line in sys.stdin:
        msg = json.loads(line)
        if "answer" in msg:
            peer = next(p for p in peers if p.name == msg["peer"])
            GLib.idle_add(lambda p=peer, s=msg["answer"]: p.answer(s) and False)
    GLib.idle_add(loop.quit)


parser = argparse.ArgumentParser()
parser.add_argument("--stream", required=True)
parser.add_argument("--peer", action="append", required=True)
parser.add_argument("--fps", type=int, default=60)
parser.add_argument("--settle", type=float, default=0.5)
parser.add_argument("--tracks", type=int, choices=[1, 2], default=1)
parser.add_argument("--frames", type=int, default=0)
parser.add_argument("--sent-file")
args = parser.parse_args()

Gst.init(None)
units = access_units(args.stream)
SOURCE = ("appsrc name=src is-live=true format=time "
          "caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate=%d/1 "
          "! h264parse config-interval=-1 " % args.fps)
PAY = ("rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=%d mtu=1200 ssrc=%d "
       "! %s ! tee name=t%d allow-not-linked=true")
if args.tracks == 1:
    launch = SOURCE + "! " + PAY % (PT, SSRCS[0], track_caps(0), 0)
else:
    # Both tracks carry the same access units, each through its own payloader.
    launch = SOURCE + "! tee name=units " + " ".join(
        "units. ! queue ! " + PAY % (PT, SSRCS[i], track_caps(i), i)
        for i in range(args.tracks))
pipeline = Gst.parse_launch(launch)
src = pipeline.get_by_name("src")
tees = [pipeline.get_by_name("t%d" % i) for i in range(args.tracks)]
for name in args.peer:
    peers.append(Peer(name, pipeline, tees))
loop = GLib.MainLoop()
threading.Thread(target=read_commands, daemon=True).start()
pipeline.set_state(Gst.State.PLAYING)
for p in peers:
    GLib.idle_add(p.make_offer)
loop.run()
pipeline.set_state(Gst.State.NULL)
