"""RFC 6455 as the test servers speak it: frames, the accept value of an
upgrade request, and the reading of a client's bytes as they are needed."""
import base64
import hashlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None):
    """A frame; rsv holds the bits RSV1 (4), RSV2 (2), RSV3 (1); a server's
    frames go unmasked (mask None)."""
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    mask_bit = 0x80 if mask else 0
    if len(payload) < 126:
        head += bytes([mask_bit | len(payload)])
    elif len(payload) < 65536:
        head += bytes([mask_bit | 126]) + len(payload).to_bytes(2, "big")
    else:
        head += bytes([mask_bit | 127]) + len(payload).to_bytes(8, "big")
    if mask:
        payload = unmask(payload, mask)
        head += mask
    return head + payload


def unmask(data, key):
    """data masked (or unmasked) with the 4-byte key."""
    if not data:
        return data
    keys = (key * (len(data) // 4 + 1))[:len(data)]
    return (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(len(data), "big")


class client_bytes:
    """What a client sent, read as it is needed: receive() (the user's) adds
    a block to self.pending or raises at the end of the client's stream."""

    pending = b""

    def take(self, count):
        while len(self.pending) < count:
            self.receive()
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def request(self):
        """Reads the upgrade request; the accept value its key asks for (empty
        when it has none)."""
        while b"\r\n\r\n" not in self.pending:
            self.receive()
        end = self.pending.index(b"\r\n\r\n") + 4
        head, self.pending = self.pending[:end], self.pending[end:]
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                return base64.b64encode(hashlib.sha1(value.strip() + GUID).digest())
        return b""

    def take_frame(self):
        """The client's next frame: (its first header byte, unmasked payload)."""
        first, second = self.take(2)
        length = second & 127
        if length == 126:
            length = int.from_bytes(self.take(2), "big")
        elif length == 127:
            length = int.from_bytes(self.take(8), "big")
        key = self.take(4) if second & 0x80 else b"\0\0\0\0"
        return first, unmask(self.take(length), key)
