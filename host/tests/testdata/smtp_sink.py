# A mail sink for the consumer tests: listens on 127.0.0.1 at a free port (printed on the first
# line of standard output) and appends each message it receives to the file named by argv[1]:
# "MAIL FROM <from>", "RCPT TO <to>" lines, the message as sent, then a line with one dot.
import asyncio
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    async def handle_DATA(self, server, session, envelope):
        with open(sys.argv[1], "ab") as out:
            out.write(("MAIL FROM " + envelope.mail_from + "\n").encode())
            for rcpt in envelope.rcpt_tos:
                out.write(("RCPT TO " + rcpt + "\n").encode())
            out.write(envelope.original_content.replace(b"\r\n", b"\n"))
            out.write(b".\n")
        return "250 OK"


loop = asyncio.new_event_loop()
server = loop.run_until_complete(loop.create_server(lambda: SMTP(Sink()), "127.0.0.1", 0))
print(server.sockets[0].getsockname()[1], flush=True)
loop.run_forever()
