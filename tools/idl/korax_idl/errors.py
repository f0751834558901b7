"""The one error type of the compiler: a message tied to a file and line, printed as
`file:line: message` so that editors and build logs can jump to it."""


class IdlError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: {message}")
        self.path = path
        self.line = line
        self.message = message
