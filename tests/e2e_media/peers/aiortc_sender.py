"""A WebRTC sender built on aiortc for the media-port tests.

Speaks JSON lines: prints {"offer": sdp}, reads {"answer": sdp}, streams a
moving square (and Opus unless --no-audio) for --secs seconds, opens the data
channel "control", sends one text on open, prints every message as
{"dc": text}, state changes as {"state": s}, and at the end {"stats": {...}}.
"""
import argparse
import asyncio
import fractions
import json
import sys
import time

import aioice.ice

# aioice leaves out loopback addresses; the tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import numpy as np  # noqa: E402
from av import VideoFrame  # noqa: E402
from aiortc import (RTCConfiguration, RTCPeerConnection, RTCRtpSender,  # noqa: E402
                    RTCSessionDescription, VideoStreamTrack)
from aiortc.mediastreams import AudioStreamTrack  # noqa: E402
from aiortc import rtcrtpsender  # noqa: E402
from aiortc.rtp import RtcpPsfbPacket, RtcpRtpfbPacket  # noqa: E402

stats = {"pli": 0, "nack": 0, "retransmitted": 0, "keyframes": 0, "frames": 0}

_handle = rtcrtpsender.RTCRtpSender._handle_rtcp_packet


async def _counting_handle(self, packet):
    if isinstance(packet, RtcpPsfbPacket) and packet.fmt == 1:
        stats["pli"] += 1
    if isinstance(packet, RtcpRtpfbPacket) and packet.fmt == 1:
        stats["nack"] += len(packet.lost)
    await _handle(self, packet)


rtcrtpsender.RTCRtpSender._handle_rtcp_packet = _counting_handle
_retransmit = rtcrtpsender.RTCRtpSender._retransmit


async def _counting_retransmit(self, seq):
    stats["retransmitted"] += 1
    await _retransmit(self, seq)


rtcrtpsender.RTCRtpSender._retransmit = _counting_retransmit
_keyframe = rtcrtpsender.RTCRtpSender._send_keyframe


def _counting_keyframe(self):
    stats["keyframes"] += 1
    _keyframe(self)


rtcrtpsender.RTCRtpSender._send_keyframe = _counting_keyframe


class Square(VideoStreamTrack):
    """A 64 px square moving over grey: cheap to encode, mostly P-frames."""

    def __init__(self, offset):
        super().__init__()
        self.n = offset * 40

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        w, h = 640, 360
        img = np.full((h * 3 // 2, w), 128, dtype=np.uint8)
        x = (self.n * 4) % (w - 64)
        img[100:164, x:x + 64] = 235
        self.n += 1
        stats["frames"] += 1
        frame = VideoFrame.from_ndarray(img, format="yuv420p")
        frame.pts = pts
        frame.time_base = time_base
        return frame


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--codec", default="vp8")
    ap.add_argument("--videos", type=int, default=1)
    ap.add_argument("--secs", type=float, default=5)
    ap.add_argument("--no-audio", action="store_true")
    ap.add_argument("--text", default="hello from aiortc")
    args = ap.parse_args()

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    caps = RTCRtpSender.getCapabilities("video").codecs
    wanted = [c for c in caps if c.mimeType.lower() == "video/" + args.codec.lower()]
    rtx = [c for c in caps if c.mimeType.lower() == "video/rtx"]
    for i in range(args.videos):
        t = pc.addTransceiver(Square(i), direction="sendonly")
        t.setCodecPreferences(wanted + rtx)
    if not args.no_audio:
        pc.addTransceiver(AudioStreamTrack(), direction="sendonly")
    dc = pc.createDataChannel("control")

    @dc.on("open")
    def on_open():
        emit({"state": "dc-open"})
        dc.send(args.text)

    @dc.on("message")
    def on_message(msg):
        emit({"dc": msg if isinstance(msg, str) else msg.hex()})

    @dc.on("close")
    def on_close():
        emit({"state": "dc-closed"})

    @pc.on("connectionstatechange")
    def on_state():
        emit({"state": pc.connectionState})

    await pc.setLocalDescription(await pc.createOffer())
    emit({"offer": pc.localDescription.sdp})
    line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    answer = json.loads(line)["answer"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    start = time.time()
    while time.time() - start < args.secs:
        await asyncio.sleep(0.1)
    emit({"stats": stats})
    await pc.close()


asyncio.run(main())
