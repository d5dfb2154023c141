"""An SMTP server from Python's aiosmtpd, speaking JSON lines on stdin/stdout: announces
{"port": N}, then answers {"cmd": "sessions"} with every accepted message.
argv: aiosmtpd_peer.py '{"starttls": false, "cert": ..., "key": ..., "auth": false}'"""
import asyncio
import base64
import json
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult

options = json.loads(sys.argv[1] if len(sys.argv) > 1 else "{}") or {}
sessions = []
lock = threading.Lock()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            sessions.append({
                "mailFrom": envelope.mail_from,
                "rcptTo": list(envelope.rcpt_tos),
                "auth": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
                "authenticated": bool(session.authenticated),
                "secure": session.ssl is not None,
                "ehlo": session.host_name,
                "message": base64.b64encode(envelope.original_content).decode(),
            })
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    return AuthResult(success=True, auth_data=(mechanism + ":" + auth_data.login.decode()).encode())


def main():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    context = None
    if options.get("starttls"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(options["cert"], options["key"])
    auth = bool(options.get("auth"))

    def factory():
        return SMTP(Handler(), tls_context=context, require_starttls=False,
                    authenticator=authenticator if auth else None, auth_require_tls=False,
                    auth_required=False, enable_SMTPUTF8=True)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    threading.Thread(target=loop.run_forever, daemon=True).start()
    for line in sys.stdin:
        request = json.loads(line)
        if request.get("cmd") == "sessions":
            with lock:
                print(json.dumps({"sessions": sessions}), flush=True)
        else:
            print(json.dumps({"error": "unknown command"}), flush=True)


main()
