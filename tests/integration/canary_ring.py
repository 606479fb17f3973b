"""The canary ring written out in Python from its description: the hash the server places keys
and ring points with, and the choice of a variant for a key. The black-box tests check that the
server agrees with it key for key."""

import bisect

M = 0x5851F42D4C957F2D
C = 0x659748FB7B26A010
P = 0x4A37FD88C4196CAE
K0 = 0x0F210E7666692E69
K1 = 0xE5A9EC829DCBC151
MASK = (1 << 64) - 1


def _fold(x, y):
    product = x * y
    return (product >> 64) ^ (product & MASK)


def _rotl(x, r):
    r %= 64
    return ((x << r) | (x >> (64 - r))) & MASK if r else x


def _word(data):
    return int.from_bytes(data, "little")


def ring_hash(data):
    if isinstance(data, str):
        data = data.encode()
    n = len(data)
    s = (n * M + C) & MASK
    if n <= 8:
        if n == 0:
            a, b = 0, 0
        elif n == 1:
            a, b = data[0], data[0]
        elif n <= 3:
            a, b = _word(data[:2]), data[-1]
        else:
            a, b = _word(data[:4]), _word(data[-4:])
        s = _rotl(s ^ _fold(a ^ K0, b ^ K1), 23)
    elif n <= 16:
        s = _rotl(s ^ _fold(_word(data[:8]) ^ K0, _word(data[-8:]) ^ K1), 23)
    else:
        s = _rotl(s ^ _fold(_word(data[n - 16:n - 8]) ^ K0, _word(data[-8:]) ^ K1), 23)
        r = data
        while len(r) > 16:
            s = _rotl(((s + P) & MASK) ^ _fold(_word(r[:8]) ^ K0, _word(r[8:16]) ^ K1), 23)
            r = r[16:]
    t = _fold(s, P)
    return _rotl(t, s % 64)


class Ring:
    """Variants as (name, weight) pairs, in configuration order."""

    def __init__(self, variants):
        self.variants = list(variants)
        points = []
        for index, (name, weight) in enumerate(self.variants):
            for j in range(160 * min(weight, 100)):
                points.append((ring_hash(f"{name}#{j}"), index))
        # sorted() is stable: equal hashes keep the order they were made in.
        points.sort(key=lambda point: point[0])
        self.hashes = [h for h, _ in points]
        self.owners = [i for _, i in points]

    def pick(self, key):
        at = bisect.bisect_left(self.hashes, ring_hash(key))
        if at == len(self.hashes):
            at = 0
        return self.variants[self.owners[at]][0]
