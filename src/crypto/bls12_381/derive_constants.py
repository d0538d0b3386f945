#!/usr/bin/env python3
"""Derives the BLS12-381 constants used by this library from the curve's
definition (the parameter x, the curves y^2 = x^3 + 4 and y^2 = x^3 + 4(u + 1),
the tower Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - (u + 1)),
Fp12 = Fp6[w]/(w^2 - v)) and from RFC 9380's choice of the 11-isogenous curve
E' and Z = 11. Prints them as hex; not part of the build. Needs sympy for one
sixth root; takes a few minutes."""
import random

from sympy.ntheory import nthroot_mod

X = -0xD201000000010000
p = (X - 1) ** 2 * (X**4 - X**2 + 1) // 3 + X
r = X**4 - X**2 + 1
n1 = p + 1 - (X + 1)  # #E(Fp)
assert p % 4 == 3 and n1 % r == 0

# E' of RFC 9380 section 8.8.1 (the SSWU target), 11-isogenous to E.
A_ISO = 0x144698A3B8E9433D693A02C96D4982B0EA985383EE66A8D8E8981AEFD881AC98936F8DA0E0F97F5CF428082D584C1D
B_ISO = 0x12E2908D11688030018B12E8753EEE3B2016C1F0F24F4070A0B9C14FCEF35EF55A23215A316CEAA5D1CC48E98E172BE0


def h(v, width=96):
    return "%0*x" % (width, v)


def sqrt(a):
    s = pow(a, (p + 1) // 4, p)
    return s if s * s % p == a % p else None


def add(P, Q, a):
    if P is None:
        return Q
    if Q is None:
        return P
    (x1, y1), (x2, y2) = P, Q
    if x1 == x2:
        if (y1 + y2) % p == 0:
            return None
        lam = (3 * x1 * x1 + a) * pow(2 * y1, -1, p) % p
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, p) % p
    x3 = (lam * lam - x1 - x2) % p
    return (x3, (lam * (x1 - x3) - y1) % p)


def mul(k, P, a):
    R = None
    while k:
        if k & 1:
            R = add(R, P, a)
        P = add(P, P, a)
        k >>= 1
    return R


def random_point(a, b):
    while True:
        x = random.randrange(p)
        y = sqrt((x**3 + a * x + b) % p)
        if y is not None:
            return (x, y)


def m2(a, b):
    return ((a[0] * b[0] - a[1] * b[1]) % p, (a[0] * b[1] + a[1] * b[0]) % p)


def pow2(a, e):
    out = (1, 0)
    while e:
        if e & 1:
            out = m2(out, a)
        a = m2(a, a)
        e >>= 1
    return out


def inv2(a):
    n = pow((a[0] ** 2 + a[1] ** 2) % p, -1, p)
    return (a[0] * n % p, -a[1] * n % p)


def pmul(f, g):
    out = [0] * (len(f) + len(g) - 1)
    for i, x in enumerate(f):
        for j, y in enumerate(g):
            out[i + j] = (out[i + j] + x * y) % p
    return out


def padd(f, g):
    n = max(len(f), len(g))
    return [((f[i] if i < len(f) else 0) + (g[i] if i < len(g) else 0)) % p for i in range(n)]


def main():
    random.seed(1)
    print("p", h(p), "r", h(r, 64))
    print("Fp: R", h(2**384 % p), "R^2", h(2**768 % p), "-p^-1 mod 2^64", hex(-pow(p, -1, 2**64) % 2**64))
    print("Fr: R", h(2**256 % r, 64), "R^2", h(2**512 % r, 64), "R^3", h(2**768 % r, 64),
          "-r^-1 mod 2^64", hex(-pow(r, -1, 2**64) % 2**64))
    xi = (1, 1)
    for n in (1, 2):
        for k in range(6):
            print("frobenius^%d gamma_%d" % (n, k), [h(c) for c in pow2(xi, k * (p**n - 1) // 6)])
    print("psi cx", [h(c) for c in inv2(pow2(xi, (p - 1) // 3))])
    print("psi cy", [h(c) for c in inv2(pow2(xi, (p - 1) // 2))])

    # beta: the cube root of unity with (beta x, y) = [-x^2](x, y) on G1.
    g1 = (0x17F1D3A73197D7942695638C4FA9AC0FC3688C4F9774B905A14E3A3F171BAC586C55E83FF97A1AEFFB3AF00ADB22C6BB,
          0x08B3F481E3AAA0F1A09E30ED741D8AE4FCF5E095D5D00AF600DB18CB2C04B3EDD03CC744A2888AE40CAA232946C5E7E1)
    assert mul(r, g1, 0) is None
    g = 2
    while pow(g, (p - 1) // 3, p) == 1:
        g += 1
    w = pow(g, (p - 1) // 3, p)
    target = mul((-X * X) % r, g1, 0)
    for beta in (w, w * w % p):
        if (beta * g1[0] % p, g1[1]) == target:
            print("beta", h(beta))

    # The exact hard part of the final exponentiation.
    assert (p**4 - p**2 + 1) // r == ((X - 1) ** 2 // 3) * (X + p) * (X * X + p * p - 1) + 1
    print("(x - 1)^2 / 3", hex((X - 1) ** 2 // 3))
    D = X * X
    print("x^2", hex(D), "floor(2^384 / x^2)", hex(2**384 // D))

    # E' has the order of E (so it is isogenous to it) and a rational point of order 11.
    assert mul(n1, random_point(A_ISO, B_ISO), A_ISO) is None
    m = n1
    while m % 11 == 0:
        m //= 11
    while True:
        P = mul(m, random_point(A_ISO, B_ISO), A_ISO)
        while P is not None and mul(11, P, A_ISO) is not None:
            P = mul(11, P, A_ISO)
        if P is not None:
            break
    kernel = [mul(i, P, A_ISO) for i in range(1, 6)]
    # Velu: codomain and x-map X(x) = x + sum v_Q / (x - x_Q) + u_Q / (x - x_Q)^2.
    v = w_ = 0
    hpoly = [1]
    for xq, yq in kernel:
        vq, uq = 2 * (3 * xq * xq + A_ISO) % p, 4 * yq * yq % p
        v, w_ = (v + vq) % p, (w_ + uq + xq * vq) % p
        hpoly = pmul(hpoly, [-xq % p, 1])
    a_cod, b_cod = (A_ISO - 5 * v) % p, (B_ISO - 7 * w_) % p
    assert a_cod == 0  # j = 0: isomorphic to E
    h2 = pmul(hpoly, hpoly)
    num = pmul([0, 1], h2)
    for xq, yq in kernel:
        vq, uq = 2 * (3 * xq * xq + A_ISO) % p, 4 * yq * yq % p
        rest = [1]
        for x2, _ in kernel:
            if x2 != xq:
                rest = pmul(rest, [-x2 % p, 1])
        r2 = pmul(rest, rest)
        num = padd(num, [c * vq % p for c in pmul([-xq % p, 1], r2)])
        num = padd(num, [c * uq % p for c in r2])
    # Onto y^2 = x^3 + 4 with (x, y) -> (u^2 x, u^3 y). The six u differ by the
    # automorphisms of E; hash_to_curve.cc uses
    # u = 0x17a3e1bda8a2d1a38a19241a0ea1e2f25b552d6197903f96bae690ef6be6b1381be22e8a72a9745cd7a1ffffffffb26d,
    # the one whose map reproduces the RFC 9380 test vectors (Appendix J.9.1).
    der = lambda f: [i * f[i] % p for i in range(1, len(f))]
    for u in sorted(nthroot_mod(4 * pow(b_cod, -1, p) % p, 6, p, all_roots=True)):
        x_num = [c * u * u % p for c in num]
        # Normalised isogeny: Y = y X'(x), so y_num = u^3 (N' h - 2 N h') over h^3.
        y_num = [c * pow(u, 3, p) % p
                 for c in padd(pmul(der(num), hpoly), [c * (p - 2) % p for c in pmul(num, der(hpoly))])]
        print("u", h(u))
        print("  x_num", [h(c) for c in x_num])
        print("  x_den", [h(c) for c in h2])
        print("  y_num", [h(c) for c in y_num])
        print("  y_den", [h(c) for c in pmul(h2, hpoly)])


if __name__ == "__main__":
    main()
