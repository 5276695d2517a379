"""The stock receiver of the media pipeline benchmark: webrtcbin (jitterbuffer
latency 0) -> rtph264depay -> avdec_h264 max-threads=1 -> videoconvert to
BGRx -> appsink, over loopback only.

Speaks JSON lines: reads {"offer": sdp}, prints {"answer": sdp} once its
candidates are gathered; reads {"finish": true} and prints
{"ready": [[frame, ns], ...], "cpu_ns": n, "probe_ns": n, "window": [a, b]}.
Each picture's frame number is read from the code strip the stream carries
(see the benchmark); "ready" holds the CLOCK_MONOTONIC instant its sample
reached the appsink. "cpu_ns" is the process's CPU time between the pictures
of frames a and b, "probe_ns" the share of it spent in this script's own
per-picture callback, which the benchmark takes out.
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

BITS, MARK = 12, 0b1010


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def frame_number(row):
    """The 16 blocks of 64x64 along the top: 12 bits of number, then 1010."""
    code = 0
    for i in range(BITS + 4):
        if row[(64 * i + 32) * 4 + 1] > 128:
            code |= 1 << i
    return code & ((1 << BITS) - 1) if code >> BITS == MARK else None


class Receiver:
    def __init__(self, window):
        self.window = window
        self.ready = []
        self.cpu = {}
        self.probe_ns = 0
        self.pipeline = Gst.Pipeline.new("recv")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("latency", 0)
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        # webrtcbin hands its ICE object out floating: the Python wrapper
        # must live as long as the element or it takes the object with it.
        self.ice = self.webrtc.get_property("ice-agent")
        self.agent = self.ice.get_property("agent")
        addr = Nice.Address.new()
        addr.set_from_string("127.0.0.1")
        self.agent.add_local_address(addr)
        self.pipeline.add(self.webrtc)
        self.webrtc.connect("pad-added", self.on_pad)
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.answered = False
        self.pipeline.set_state(Gst.State.PLAYING)

    def offer(self, text):
        _, sdp = GstSdp.SDPMessage.new_from_text(text)
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        promise = Gst.Promise.new_with_change_func(self.on_remote_set, None)
        self.webrtc.emit("set-remote-description", offer, promise)

    def on_remote_set(self, promise, _):
        promise = Gst.Promise.new_with_change_func(self.on_answer, None)
        self.webrtc.emit("create-answer", None, promise)

    def on_answer(self, promise, _):
        reply = promise.get_reply()
        answer = reply.get_value("answer")
        if answer is None:
            print("gst receiver: no answer: %s" % reply.to_string(), file=sys.stderr)
            os._exit(1)
        self.webrtc.emit("set-local-description", answer, None)

    def on_gathering(self, webrtc, _):
        state = webrtc.get_property("ice-gathering-state")
        if state == GstWebRTC.WebRTCICEGatheringState.COMPLETE and not self.answered:
            self.answered = True
            say({"answer": webrtc.get_property("local-description").sdp.as_text()})

    def on_pad(self, webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        chain = Gst.parse_bin_from_description(
            "rtph264depay ! avdec_h264 max-threads=1 ! videoconvert "
            "! video/x-raw,format=BGRx ! appsink name=out emit-signals=true sync=false", True)
        self.pipeline.add(chain)
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))
        chain.get_by_name("out").connect("new-sample", self.on_sample)

    def on_sample(self, sink):
        now = time.monotonic_ns()
        cpu0 = time.thread_time_ns()
        sample = sink.emit("pull-sample")
        width = sample.get_caps().get_structure(0).get_value("width")
        # Row 32 only: mapping would copy the whole picture into Python.
        row = sample.get_buffer().extract_dup(32 * width * 4, 64 * (BITS + 4) * 4)
        n = frame_number(row) if len(row) == 64 * (BITS + 4) * 4 else None
        if n is not None:
            self.ready.append([n, now])
            if n in self.window and n not in self.cpu:
                self.cpu[n] = time.process_time_ns()
        if self.window[0] in self.cpu and self.window[1] not in self.cpu:
            self.probe_ns += time.thread_time_ns() - cpu0
        return Gst.FlowReturn.OK

    def report(self):
        a, b = self.window
        cpu = self.cpu[b] - self.cpu[a] if a in self.cpu and b in self.cpu else 0
        say({"ready": self.ready, "cpu_ns": cpu, "probe_ns": self.probe_ns, "window": [a, b]})


def read_commands():
    for line in sys.stdin:
        msg = json.loads(line)
        if "offer" in msg:
            GLib.idle_add(lambda s=msg["offer"]: receiver.offer(s) and False)
        elif "finish" in msg:
            GLib.idle_add(lambda: receiver.report() and False)
    GLib.idle_add(loop.quit)


parser = argparse.ArgumentParser()
parser.add_argument("--window", type=int, nargs=2, required=True)
args = parser.parse_args()
Gst.init(None)
receiver = Receiver(tuple(args.window))
loop = GLib.MainLoop()
threading.Thread(target=read_commands, daemon=True).start()
loop.run()
receiver.pipeline.set_state(Gst.State.NULL)
