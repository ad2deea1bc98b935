#!/usr/bin/python3
"""The browser-terminal peer of the remote-host benchmark: a terminado server
on 127.0.0.1 with a port of its own choosing, printed as the first line.

    terminado_peer.py KIND=COMMAND ...

A socket on /websocket/<KIND><n> attaches to the terminal of that name, which
the first such socket starts with `/bin/sh -c COMMAND`; further sockets on the
same name share it, as viewers of one terminal do.
"""
import re
import sys

import terminado
import tornado.httpserver
import tornado.ioloop
import tornado.netutil
import tornado.web


class KindTermManager(terminado.NamedTermManager):
    def __init__(self, commands, **kwargs):
        super().__init__(shell_command=["/bin/sh"], **kwargs)
        self.commands = commands

    def get_terminal(self, term_name):
        if term_name in self.terminals:
            return self.terminals[term_name]
        kind = re.sub(r"\d+$", "", term_name)
        _, term = self.new_named_terminal(name=term_name, shell_command=["/bin/sh", "-c", self.commands[kind]])
        return term


def main():
    commands = dict(arg.split("=", 1) for arg in sys.argv[1:])
    manager = KindTermManager(commands)
    app = tornado.web.Application([(r"/websocket/(\w+)", terminado.TermSocket, {"term_manager": manager})])
    sockets = tornado.netutil.bind_sockets(0, "127.0.0.1")
    server = tornado.httpserver.HTTPServer(app, max_buffer_size=64 << 20)
    server.add_sockets(sockets)
    print(sockets[0].getsockname()[1], flush=True)
    tornado.ioloop.IOLoop.current().start()


if __name__ == "__main__":
    main()
