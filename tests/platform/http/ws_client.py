"""WebSocket client for the server tests (Debian's python3-websockets).

usage: ws_client.py SCENARIO URL [ARG]
  protocols URL a,b|-   print the sub-protocol the server chose, or "none"
  size URL N            send a text message of N bytes; print "echo N" or "closed CODE"
  control URL           ping the server, have it ping us, print what it saw
  close URL             ask the server to close; print the close code received
"""
import asyncio
import sys

import websockets


async def main(scenario, url, arg):
    if scenario == "protocols":
        offered = None if arg == "-" else arg.split(",")
        async with websockets.connect(url, subprotocols=offered) as ws:
            print(ws.subprotocol or "none")
    elif scenario == "size":
        n = int(arg)
        async with websockets.connect(url, max_size=None) as ws:
            await ws.send("a" * n)
            try:
                reply = await ws.recv()
                print("echo", len(reply))
            except websockets.ConnectionClosed as e:
                print("closed", e.rcvd.code if e.rcvd else "none")
    elif scenario == "control":
        async with websockets.connect(url) as ws:
            pong = await ws.ping(b"cli")
            await pong
            await ws.send("ping-me")
            # The server writes its ping before this text, so our pong has gone out by now.
            assert await ws.recv() == "pinged"
            await ws.send("report")
            print(await ws.recv())
    elif scenario == "close":
        async with websockets.connect(url) as ws:
            await ws.send("close-me")
            try:
                await ws.recv()
                print("no close")
            except websockets.ConnectionClosed as e:
                print("closed", e.rcvd.code if e.rcvd else "none")


asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None))
