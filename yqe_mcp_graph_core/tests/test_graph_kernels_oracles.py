"""Seeded comparisons: the kernels against networkx on simple symmetric graphs,
average clustering against a literal transcription of its counting rule on messy
rows, and gnm_random_graph against an independent PCG-64 (NumPy's) driven by a
Python transcription of the seed expansion and the range sampler."""
import random

import networkx as nx
import numpy as np
import pytest

from yqe_mcp_native import graph

# Sizes straddle 50, where betweenness and the exact mean go parallel.
CASES = [(seed, n, p) for seed, (n, p) in enumerate(
    [(1, 0.5), (2, 0.9), (7, 0.3), (12, 0.25), (30, 0.08), (49, 0.06), (50, 0.06), (51, 0.1),
     (80, 0.03), (120, 0.04), (200, 0.015), (300, 0.02)])]


def to_csr(g, n):
    indptr = [0]
    indices = []
    for u in range(n):
        indices.extend(sorted(g.neighbors(u)))
        indptr.append(len(indices))
    return np.asarray(indptr, dtype=np.int64), np.asarray(indices, dtype=np.int64), n


@pytest.fixture(params=CASES, ids=lambda c: f"seed{c[0]}-n{c[1]}")
def simple_graph(request):
    seed, n, p = request.param
    g = nx.gnp_random_graph(n, p, seed=seed)
    return g, to_csr(g, n)


def test_components_and_connectivity(simple_graph):
    g, args = simple_graph
    ours = graph.connected_components(*args)
    assert sorted(map(sorted, nx.connected_components(g))) == ours
    assert graph.is_connected(*args) == nx.is_connected(g)
    assert graph.selfloop_edges(*args) == []


@pytest.mark.parametrize("normalized", [True, False])
def test_betweenness(simple_graph, normalized):
    g, args = simple_graph
    scores, ids = graph.betweenness_centrality(*args, normalized)
    expected = nx.betweenness_centrality(g, normalized=normalized)
    assert ids.tolist() == list(range(len(g)))
    np.testing.assert_allclose(scores, [expected[v] for v in range(len(g))], rtol=1e-12, atol=1e-12)


def test_average_clustering(simple_graph):
    g, args = simple_graph
    assert graph.average_clustering(*args) == pytest.approx(nx.average_clustering(g), rel=1e-12)


def test_average_shortest_path_length(simple_graph):
    g, args = simple_graph
    largest = max(nx.connected_components(g), key=lambda c: (len(c), -min(c)))
    expected = nx.average_shortest_path_length(g.subgraph(largest)) if len(largest) > 1 else 0.0
    assert graph.average_shortest_path_length(*args) == pytest.approx(expected, rel=1e-15)
    assert graph.average_shortest_path_length_sampled(*args, len(largest)) == pytest.approx(expected, rel=1e-15)


def test_sampled_against_chosen_sources(simple_graph):
    g, args = simple_graph
    largest = max(nx.connected_components(g), key=lambda c: (len(c), -min(c)))
    order = sorted(largest)
    c = len(order)
    for n_sources in (1, 3, 7):
        if c < 2:
            continue
        s = min(c, n_sources)
        sources = [order[w * c // s] for w in range(s)]
        total = sum(sum(nx.single_source_shortest_path_length(g, x).values()) for x in sources)
        expected = total / (s * (c - 1))
        assert graph.average_shortest_path_length_sampled(*args, n_sources) == pytest.approx(expected, rel=1e-15)


def literal_clustering(indptr, indices, n):
    """The counting rule as stated, position pairs and binary search included."""
    def found(row, w):
        size, base = len(row), 0
        if size == 0:
            return False
        while size > 1:
            half = size // 2
            if row[base + half] <= w:
                base += half
            size -= half
        return row[base] == w

    total = 0.0
    for u in range(n):
        row = indices[indptr[u]:indptr[u + 1]]
        k = len(row)
        if k < 2:
            continue
        links = 0
        for a in range(k):
            for b in range(a + 1, k):
                v, w = row[a], row[b]
                if v != u and w != u and found(indices[indptr[v]:indptr[v + 1]], w):
                    links += 1
        total += (links + links) / (k * (k - 1))
    return total / n if n else 0.0


def messy_rows(rng, n):
    rows = []
    for _ in range(n):
        row = [rng.randrange(n) for _ in range(rng.randint(0, 8))]
        if rng.random() < 0.6:
            row.sort()
        rows.append(row)
    return rows


def one_way_rows(rng, n):
    """Sorted rows without self entries or repeats, not symmetric."""
    return [sorted(rng.sample([v for v in range(n) if v != u], min(n - 1, rng.randint(0, 6))))
            for u in range(n)]


def nearly_symmetric_rows(rng, n):
    """A symmetric simple graph with one entry dropped."""
    g = nx.gnp_random_graph(n, 0.4, seed=rng.randrange(1000))
    rows = [sorted(g.neighbors(u)) for u in range(n)]
    full = [u for u in range(n) if rows[u]]
    if full:
        rows[rng.choice(full)].pop(0)
    return rows


@pytest.mark.parametrize("make", [messy_rows, one_way_rows, nearly_symmetric_rows])
@pytest.mark.parametrize("seed", range(8))
def test_clustering_follows_the_counting_rule(make, seed):
    rng = random.Random(seed)
    n = rng.randint(1, 25)
    rows = make(rng, n)
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int64)
    indices = np.asarray([v for r in rows for v in r], dtype=np.int64)
    expected = literal_clustering(indptr.tolist(), indices.tolist(), n)
    assert graph.average_clustering(indptr, indices, n) == expected


# ----------------------------------------------------------------- generator

MASK64 = (1 << 64) - 1
MULTIPLIER = (0x2360ED051FC65DA4 << 64) | 0x4385DF649FCCF645


class ReferencePcg:
    def __init__(self, seed):
        s, block = seed, b""
        for _ in range(8):
            s = (s * 0x5851F42D4C957F2D + 0xA17654E46FBE17F3) & MASK64
            x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
            r = s >> 59
            block += (((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF).to_bytes(4, "little")
        state = int.from_bytes(block[:16], "little")
        inc = int.from_bytes(block[16:], "little") | 1
        state = ((state + inc) * MULTIPLIER + inc) % (1 << 128)
        self.bits = np.random.PCG64()
        self.bits.state = {"bit_generator": "PCG64", "state": {"state": state, "inc": inc},
                           "has_uint32": 0, "uinteger": 0}

    def next(self):
        return int(self.bits.random_raw())

    def below(self, n):
        if n - 1 < 2**32:
            t = (2**32 - n) % n
            while True:
                p = (self.next() & 0xFFFFFFFF) * n
                if p & 0xFFFFFFFF >= t:
                    return p >> 32
        t = (2**64 - n) % n
        while True:
            p = self.next() * n
            if p & MASK64 >= t:
                return p >> 64


def reference_gnm(n, m, seed):
    rng = ReferencePcg(seed)
    seen, us, vs = set(), [], []
    while len(us) < m:
        u, v = rng.below(n), rng.below(n)
        if u == v or (min(u, v), max(u, v)) in seen:
            continue
        seen.add((min(u, v), max(u, v)))
        us.append(u)
        vs.append(v)
    return us, vs


@pytest.mark.parametrize("n, m, seed", [
    (2, 0, 5), (3, 2, 0), (10, 44, 1), (10, 20, 2**64 - 1), (1000, 3000, 42), (7, 1, 123456789),
    (2**32, 5, 17),
])
def test_generator_is_bit_identical(n, m, seed):
    us, vs = graph.gnm_random_graph(n, m, seed)
    assert (us, vs) == reference_gnm(n, m, seed)
    assert graph.gnm_random_graph(n, m, seed) == (us, vs)
