"""yqe_mcp_native.graph: registration, argument conversion, every message family and
hand-checked results of the nine functions."""
import inspect

import numpy as np
import pytest

from yqe_mcp_native import graph

CSR_FUNCTIONS = [
    "betweenness_centrality", "average_clustering", "connected_components", "is_connected",
    "selfloop_edges", "average_shortest_path_length", "average_shortest_path_length_sampled",
]


def arr(values):
    return np.asarray(values, dtype=np.int64)


def csr(n, edges):
    """Symmetric CSR with sorted rows for an undirected edge list."""
    rows = [[] for _ in range(n)]
    for u, v in edges:
        rows[u].append(v)
        if u != v:
            rows[v].append(u)
    indptr = [0]
    indices = []
    for row in rows:
        indices.extend(sorted(row))
        indptr.append(len(indices))
    return arr(indptr), arr(indices), n


def call(name, g, *extra):
    return getattr(graph, name)(*g, *extra)


PATH3 = csr(3, [(0, 1), (1, 2)])
TRIANGLE = csr(3, [(0, 1), (1, 2), (0, 2)])
EMPTY = (arr([0]), arr([]), 0)


# ------------------------------------------------------------ registration

def test_functions_in_order_and_answer():
    assert graph.__all__ == ["answer", *CSR_FUNCTIONS[:5], "gnm_random_graph", *CSR_FUNCTIONS[5:]]
    assert graph.answer() == 42


@pytest.mark.parametrize("name, params", [
    ("answer", ""),
    ("betweenness_centrality", "indptr, indices, n_nodes, normalized=True"),
    ("average_clustering", "indptr, indices, n_nodes"),
    ("connected_components", "indptr, indices, n_nodes"),
    ("is_connected", "indptr, indices, n_nodes"),
    ("selfloop_edges", "indptr, indices, n_nodes"),
    ("gnm_random_graph", "n, m, seed"),
    ("average_shortest_path_length", "indptr, indices, n_nodes"),
    ("average_shortest_path_length_sampled", "indptr, indices, n_nodes, n_sources"),
])
def test_docstrings_carry_the_signature(name, params):
    f = getattr(graph, name)
    # The interpreter strips the "name(...)\n--\n\n" head off __doc__ into these.
    assert f.__text_signature__ == f"({params})"
    assert f.__doc__
    assert str(inspect.signature(f)) == f"({params})"


def test_keywords_work_like_positions():
    ip, ix, n = csr(5, [(3, 1)])
    assert graph.connected_components(n_nodes=n, indices=ix, indptr=ip) == graph.connected_components(ip, ix, n)
    assert graph.betweenness_centrality(ip, ix, n, normalized=False)[0].tolist() == [0.0] * 5
    assert graph.gnm_random_graph(seed=3, m=2, n=4) == graph.gnm_random_graph(4, 2, 3)
    assert graph.average_shortest_path_length_sampled(*PATH3, n_sources=3) == pytest.approx(4 / 3)


# ------------------------------------------------------ argument conversion

@pytest.mark.parametrize("name", CSR_FUNCTIONS)
@pytest.mark.parametrize("position, pname, bad", [
    (0, "indptr", np.array([0.0, 1.0])),
    (0, "indptr", [0, 0]),
    (1, "indices", np.zeros((1, 1), dtype=np.int64)),
    (1, "indices", np.zeros(2, dtype=np.int32)),
    (1, "indices", np.zeros(2, dtype=">i8")),
])
def test_array_arguments_are_refused_by_name(name, position, pname, bad):
    args = [arr([0, 0]), arr([]), 1] + ([3] if name.endswith("sampled") else [])
    args[position] = bad
    with pytest.raises(TypeError, match=f"^argument '{pname}': "):
        getattr(graph, name)(*args)


@pytest.mark.parametrize("name", CSR_FUNCTIONS)
def test_integer_arguments(name):
    extra = [3] if name.endswith("sampled") else []
    with pytest.raises(OverflowError):
        getattr(graph, name)(arr([0, 0]), arr([]), -1, *extra)
    with pytest.raises(OverflowError):
        getattr(graph, name)(arr([0, 0]), arr([]), 2**64, *extra)
    with pytest.raises(TypeError, match="^argument 'n_nodes': "):
        getattr(graph, name)(arr([0, 0]), arr([]), 1.0, *extra)
    if extra:
        with pytest.raises(OverflowError):
            getattr(graph, name)(arr([0, 0]), arr([]), 1, -1)


@pytest.mark.parametrize("bad", [None, 1, "yes"])
def test_normalized_must_be_a_bool(bad):
    with pytest.raises(TypeError, match="^argument 'normalized': "):
        graph.betweenness_centrality(*PATH3, bad)


@pytest.mark.parametrize("kw, exc", [({"n": -1}, OverflowError), ({"m": 2**64}, OverflowError),
                                     ({"seed": -1}, OverflowError), ({"seed": 1.5}, TypeError)])
def test_generator_arguments(kw, exc):
    args = {"n": 4, "m": 2, "seed": 0, **kw}
    with pytest.raises(exc):
        graph.gnm_random_graph(**args)


@pytest.mark.parametrize("name", CSR_FUNCTIONS)
@pytest.mark.parametrize("which", [0, 1])
def test_strided_arrays_are_not_contiguous(name, which):
    ip, ix, n = TRIANGLE
    strided = [np.repeat(ip, 2)[::2], np.repeat(ix, 2)[::2]]
    args = [ip, ix]
    args[which] = strided[which]
    assert not args[which].flags.c_contiguous
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        getattr(graph, name)(*args, n, *([2] if name.endswith("sampled") else []))


def test_null_graph_check_comes_before_contiguity():
    strided = arr([0, 0, 0, 0])[::2]
    with pytest.raises(ValueError, match=r"^Connectivity is undefined for the null graph\.$"):
        graph.is_connected(strided, strided, 0)
    with pytest.raises(ValueError, match=r"^Connectivity is undefined for the null graph\.$"):
        graph.is_connected(arr([5, 7]), arr([9]), 0)


def test_misaligned_buffers_read_correctly():
    ip, ix, n = csr(5, [(3, 1), (0, 4)])
    raw = np.zeros(ix.nbytes + 1, dtype=np.uint8)
    raw[1:] = ix.view(np.uint8)
    misaligned = raw[1:].view(np.int64)
    assert not misaligned.flags.aligned
    assert graph.connected_components(ip, misaligned, n) == [[0, 4], [1, 3], [2]]
    assert graph.average_clustering(ip, misaligned, n) == 0.0


# ------------------------------------------------------------ message families

VALIDATE_CASES = [
    # indptr, indices, n_nodes, text after "invalid node id: "
    ([0, 0], [], 2, "indptr length 2 != n_nodes + 1 = 3"),
    ([0], [], 2**64 - 1, "indptr length 1 != n_nodes + 1 = 18446744073709551616"),
    ([0, -1], [], 1, "indptr not monotonic at 1: -1 < 0"),
    ([-3, 0], [], 1, "indptr not monotonic at 0: -3 < 0"),
    ([0, 2, 1], [0, 0], 2, "indptr not monotonic at 2: 1 < 2"),
    ([0, 1], [0, 0], 1, "indptr tail 1 != indices length 2"),
    ([0, 2, 3], [1, 5, 0], 2, "indices[1] = 5 out of range [0, 2)"),
    ([0, 1], [-1], 1, "indices[0] = -1 out of range [0, 1)"),
]


@pytest.mark.parametrize("name", ["average_clustering", "average_shortest_path_length",
                                  "average_shortest_path_length_sampled"])
@pytest.mark.parametrize("indptr, indices, n, text", VALIDATE_CASES)
def test_validate_csr_messages(name, indptr, indices, n, text):
    extra = [5] if name.endswith("sampled") else []
    with pytest.raises(ValueError) as info:
        getattr(graph, name)(arr(indptr), arr(indices), n, *extra)
    assert str(info.value) == "invalid node id: " + text


BUILDER_CASES = [
    ([0, 0], [], 2, "indptr length 2 != n_nodes + 1 (3)"),
    ([0, 1, 3], [1, 0], 2, "indices[2] out of range"),
    ([0, 1, 2], [1, -4], 2, "indices[1] = -4 is negative"),
    ([0, 2, 2], [1, 2], 2, "indices[1] = 2 >= n_nodes (2)"),
    # An entry v < u is still checked before it is skipped.
    ([0, 0, 1], [-1], 2, "indices[0] = -1 is negative"),
]


@pytest.mark.parametrize("name", ["connected_components", "is_connected", "betweenness_centrality"])
@pytest.mark.parametrize("indptr, indices, n, text", BUILDER_CASES)
def test_builder_messages(name, indptr, indices, n, text):
    if name == "betweenness_centrality" and text.startswith("indptr length"):
        text = None  # betweenness has its own length message, below
    if text is None:
        return
    with pytest.raises(ValueError) as info:
        getattr(graph, name)(arr(indptr), arr(indices), n)
    assert str(info.value) == "invalid node id: " + text


@pytest.mark.parametrize("indptr, n, text", [
    ([0, 0], 2, "indptr length 2 does not match n_nodes + 1 = 3"),
    ([0], 2**64 - 1, "indptr length 1 does not match n_nodes + 1 = 18446744073709551616"),
])
def test_betweenness_length_message(indptr, n, text):
    with pytest.raises(ValueError) as info:
        graph.betweenness_centrality(arr(indptr), arr([]), n)
    assert str(info.value) == text


def test_selfloop_length_message_and_leniency():
    with pytest.raises(ValueError) as info:
        graph.selfloop_edges(arr([0, 0]), arr([]), 2)
    assert str(info.value) == "invalid node id: indptr length 2 != n_nodes + 1 (3)"
    # Bad entries and offsets never fail; they just match no row.
    assert graph.selfloop_edges(arr([0, 3, 1, 99]), arr([-7, 0, 2**40]), 3) == [(0, 0)]


# ----------------------------------------------------------- hand-checked results

@pytest.mark.parametrize("g, components", [
    (EMPTY, []),
    (csr(5, [(3, 1)]), [[0], [1, 3], [2], [4]]),
    (csr(6, [(0, 4), (4, 5), (1, 2), (2, 3)]), [[0, 4, 5], [1, 2, 3]]),
    # Edge {0, 1} listed only in row 1: skipped.
    ((arr([0, 0, 1]), arr([0]), 2), [[0], [1]]),
    # Listed only in row 0 (the smaller end): kept.
    ((arr([0, 1, 1]), arr([1]), 2), [[0, 1]]),
    # First offset need not be 0; entries before it belong to no row.
    ((arr([2, 2]), arr([0, 0]), 1), [[0]]),
])
def test_connected_components(g, components):
    assert graph.connected_components(*g) == components


@pytest.mark.parametrize("g, expected", [
    ((arr([0, 0]), arr([]), 1), True),
    ((arr([0, 0, 1]), arr([0]), 2), False),
    (PATH3, True),
    (csr(4, [(0, 1), (2, 3)]), False),
])
def test_is_connected(g, expected):
    assert graph.is_connected(*g) is expected


def test_selfloop_edges():
    # Row 1 lists itself twice, row 3 once; row 0 lists 1.
    assert graph.selfloop_edges(arr([0, 1, 4, 4, 5]), arr([1, 0, 1, 1, 3]), 4) == [(1, 1), (3, 3)]
    assert graph.selfloop_edges(*EMPTY) == []
    # A row running past the end of indices is searched up to the end.
    assert graph.selfloop_edges(arr([0, 1, 50]), arr([1, 1]), 2) == [(1, 1)]


@pytest.mark.parametrize("g, normalized, scores", [
    (EMPTY, True, []),
    (PATH3, False, [0.0, 1.0, 0.0]),
    (PATH3, True, [0.0, 1.0, 0.0]),
    (csr(2, [(0, 1)]), True, [0.0, 0.0]),
    # Star with centre 0 and four leaves: 12 ordered leaf pairs pass the centre.
    (csr(5, [(0, 1), (0, 2), (0, 3), (0, 4)]), False, [6.0, 0, 0, 0, 0]),
    (csr(5, [(0, 1), (0, 2), (0, 3), (0, 4)]), True, [1.0, 0, 0, 0, 0]),
    # Square 0-1-2-3: each opposite pair has two paths, each middle node gets 1/2 per direction.
    (csr(4, [(0, 1), (1, 2), (2, 3), (0, 3)]), False, [0.5] * 4),
    # Self-loops never lie on a path.
    (csr(3, [(0, 1), (1, 2), (1, 1), (0, 0)]), False, [0.0, 1.0, 0.0]),
])
def test_betweenness(g, normalized, scores):
    values, ids = graph.betweenness_centrality(*g, normalized)
    assert values.dtype == np.float64 and ids.dtype == np.int64
    assert ids.tolist() == list(range(g[2]))
    assert values.tolist() == pytest.approx(scores)


def test_betweenness_counts_every_parallel_edge():
    # Square 0 = 1 - 2 - 3 - 0 with 0 = 1 doubled. Pair (0, 2): two paths through 1,
    # one through 3. Pair (1, 3): two paths through 0, one through 2. Halved sums
    # of both directions: 2/3 for nodes 0 and 1, 1/3 for 2 and 3.
    ip, ix = arr([0, 3, 6, 8, 10]), arr([1, 1, 3, 0, 0, 2, 1, 3, 0, 2])
    values, _ = graph.betweenness_centrality(ip, ix, 4, False)
    assert values.tolist() == pytest.approx([2 / 3, 2 / 3, 1 / 3, 1 / 3])


@pytest.mark.parametrize("g, expected", [
    (EMPTY, 0.0),
    (TRIANGLE, 1.0),
    (PATH3, 0.0),
    # Triangle plus a pendant 3 on node 0: c(0) = 1/3, c(1) = c(2) = 1, c(3) = 0.
    (csr(4, [(0, 1), (1, 2), (0, 2), (0, 3)]), (1 / 3 + 1 + 1) / 4),
    # Node 0 lists itself and two linked neighbours: k = 3, coefficient 1/3.
    ((arr([0, 3, 5, 7]), arr([0, 1, 2, 0, 2, 0, 1]), 3), (1 / 3 + 1 + 1) / 3),
    # A repeated neighbour counts in the degree and in the pairs: row 0 = [1, 1, 2]
    # gives pairs (1,1) no, (1,2) yes, (1,2) yes -> 2 links, k = 3.
    ((arr([0, 3, 5, 7]), arr([1, 1, 2, 0, 2, 0, 1]), 3), (2 / 3 + 1 + 1) / 3),
    # An unsorted row of node 1 ([2, 0]) hides 0 from the search for it: only
    # what the binary search finds counts.
    ((arr([0, 2, 4, 6]), arr([1, 2, 2, 0, 0, 1]), 3), (0.0 + 1.0 + 1.0) / 3),
])
def test_average_clustering(g, expected):
    assert graph.average_clustering(*g) == pytest.approx(expected, abs=0, rel=1e-15)


TWO_COMPONENTS_3_2 = csr(5, [(3, 4), (0, 1), (1, 2)])
EQUAL_COMPONENTS = csr(6, [(1, 2), (2, 3), (0, 4), (4, 5), (0, 5)])  # {0,4,5} triangle wins over path {1,2,3}


@pytest.mark.parametrize("g, exact", [
    (EMPTY, 0.0),
    ((arr([0, 0]), arr([]), 1), 0.0),
    (csr(4, []), 0.0),
    (PATH3, 4 / 3),
    (TWO_COMPONENTS_3_2, 4 / 3),
    (EQUAL_COMPONENTS, 1.0),
    # Self-loops and repeats change nothing; a one-way listing is still an edge.
    ((arr([0, 3, 4, 4]), arr([0, 1, 1, 2]), 3), 4 / 3),
])
def test_average_shortest_path_length(g, exact):
    assert graph.average_shortest_path_length(*g) == pytest.approx(exact, rel=1e-15)
    for n_sources in (3, 4, 1000, 2**64 - 1):
        assert graph.average_shortest_path_length_sampled(*g, n_sources) == pytest.approx(exact, rel=1e-15)
    assert graph.average_shortest_path_length_sampled(*g, 0) == 0.0


def test_sampled_sources_are_evenly_spaced():
    # A path of 10 nodes whose ids are scattered: sorted ids are 0, 3, 7, ...;
    # with 4 sources the positions are 0, 2, 5 and 7.
    ids = [0, 3, 7, 11, 12, 15, 20, 21, 25, 29]
    g = csr(30, list(zip(ids, ids[1:])))
    positions = [0, 2, 5, 7]
    expected = sum(sum(abs(p - q) for q in range(10)) for p in positions) / (4 * 9)
    assert graph.average_shortest_path_length_sampled(*g, 4) == pytest.approx(expected, rel=1e-15)
    # One source: the smallest id, position 0.
    assert graph.average_shortest_path_length_sampled(*g, 1) == pytest.approx(45 / 9, rel=1e-15)


# ----------------------------------------------------------------- generator

@pytest.mark.parametrize("n, m, message", [
    (0, 0, "n must be >= 1 (G(n, m) is undefined for n=0)"),
    (0, 3, "n must be >= 1 (G(n, m) is undefined for n=0)"),
    (1, 1, "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"),
    (5, 11, "m=11 exceeds n*(n-1)/2=10 for undirected G(n, m) with n=5"),
])
def test_generator_messages(n, m, message):
    with pytest.raises(ValueError) as info:
        graph.gnm_random_graph(n, m, 0)
    assert str(info.value) == message


def test_generator_overflow_message():
    with pytest.raises(ValueError, match=r"^n=4294967297 "):
        graph.gnm_random_graph(2**32 + 1, 1, 0)


def test_generator_fixed_results():
    assert graph.gnm_random_graph(1, 0, 9) == ([], [])
    assert graph.gnm_random_graph(10, 0, 9) == ([], [])
    for seed in (0, 1, 2**64 - 1):
        assert graph.gnm_random_graph(4, 6, seed) == ([0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3])


def test_generator_refuses_impossible_sizes_with_memory_error():
    n = 2**32
    with pytest.raises(MemoryError):
        graph.gnm_random_graph(n, n * (n - 1) // 2, 0)
    with pytest.raises(MemoryError):
        graph.gnm_random_graph(n, n * (n - 1) // 2 - 1, 0)


# ------------------------------------------------- arrays changed while read

def test_arrays_rewritten_during_in_place_reads():
    """connected_components, is_connected and selfloop_edges read the arrays with the
    interpreter lock released. Another thread flipping them between a valid graph
    and garbage (huge offsets, negative and out-of-range entries) may change the
    answer but must only ever give a result or the builders' ValueError."""
    import ctypes
    import threading
    import time

    rng = np.random.default_rng(5)
    n = 2000
    ip, ix, _ = csr(n, [(int(u), int(v)) for u, v in rng.integers(0, n, size=(4000, 2)) if u != v])
    good_ip, good_ix = ip.copy(), ix.copy()
    bad_ip = rng.integers(-2**62, 2**62, size=ip.size, dtype=np.int64)
    bad_ix = rng.integers(-3 * n, 3 * n, size=ix.size, dtype=np.int64)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            for src_ip, src_ix in ((bad_ip, bad_ix), (good_ip, good_ix)):
                # ctypes releases the interpreter lock for the copy.
                ctypes.memmove(ip.ctypes.data, src_ip.ctypes.data, ip.nbytes)
                ctypes.memmove(ix.ctypes.data, src_ix.ctypes.data, ix.nbytes)

    writer = threading.Thread(target=flip)
    writer.start()
    outcomes = set()
    try:
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            for f in (graph.connected_components, graph.is_connected, graph.selfloop_edges):
                try:
                    f(ip, ix, n)
                    outcomes.add("result")
                except ValueError as e:
                    assert str(e).startswith("invalid node id: indices["), e
                    outcomes.add("error")
    finally:
        stop.set()
        writer.join()
    assert "result" in outcomes
