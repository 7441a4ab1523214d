"""Graph kernels against igraph, rustworkx and networkx on the same graphs.

Graphs: G(n, m) from yqe_mcp_native.graph.gnm_random_graph with average degree 10,
n = 10^3, 10^4, 10^5, handed to every library as the same edge list (ours as
symmetric CSR arrays). The "sparse" betweenness line runs on G(n, n/2), average
degree 1: small trees and many unlinked nodes, as in a memory graph. Each line
times one kernel (best of a few runs) and prints each peer's time divided by
ours: above 1 means we are faster.

    PYTHONPATH=build/dev/python .venv/bin/python bench/graph_bench.py [--budget SECONDS]

A peer whose time, projected from the previous size, would exceed the budget is
skipped for that line (shown as "skip"); a peer without the kernel shows "-".
Betweenness on the degree-10 graph at 10^5 nodes runs only with --full. The
exact mean path length runs up to 10^4 nodes; at 10^5 the sampled one (100
evenly spaced sources) is set against the peers' distances from the same
sources. Peers come from requirements/bench.txt.
"""
import argparse
import time

import igraph
import networkx as nx
import numpy as np
import rustworkx as rx

from yqe_mcp_native import graph

SIZES = [1_000, 10_000, 100_000]
SEED = 20240611
SAMPLED_SOURCES = 100


def build(n, m):
    us, vs = graph.gnm_random_graph(n, m, SEED)
    u = np.asarray(us, dtype=np.int64)
    v = np.asarray(vs, dtype=np.int64)
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    indices = cols[order]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    edges = list(zip(us, vs))
    ig = igraph.Graph(n=n, edges=edges)
    rg = rx.PyGraph(multigraph=False)
    rg.add_nodes_from(range(n))
    rg.add_edges_from_no_data(edges)
    ng = nx.Graph()
    ng.add_nodes_from(range(n))
    ng.add_edges_from(edges)
    return (indptr, indices, n), ig, rg, ng


def best_of(f, budget):
    """Best wall time of 3 to 50 runs (until half a second has passed), or of
    fewer when one run is long."""
    times = []
    while len(times) < 50:
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
        if sum(times) > budget / 4 or (len(times) >= 3 and sum(times) > 0.5):
            break
    return min(times)


def betweenness_line(name, csr, ig, rg, ng):
    return (name, lambda: graph.betweenness_centrality(*csr), {
        "igraph": lambda: ig.betweenness(directed=False),
        "rustworkx": lambda: rx.betweenness_centrality(rg, normalized=True, parallel_threshold=50),
        "networkx": lambda: nx.betweenness_centrality(ng),
    })


def lines(csr, ig, rg, ng, sparse, n, full):
    largest = max(nx.connected_components(ng), key=lambda c: (len(c), -min(c)))
    order = sorted(largest)
    c = len(order)
    sources = [order[w * c // SAMPLED_SOURCES] for w in range(SAMPLED_SOURCES)]
    out = []
    if n <= 10_000 or full:
        out.append(betweenness_line("betweenness", csr, ig, rg, ng))
    out.append(betweenness_line("betweenness sparse", *sparse))
    out += [
        ("avg clustering", lambda: graph.average_clustering(*csr), {
            "igraph": lambda: ig.transitivity_avglocal_undirected(mode="zero"),
            "networkx": lambda: nx.average_clustering(ng),
        }),
        ("components", lambda: graph.connected_components(*csr), {
            "igraph": lambda: list(ig.connected_components()),
            "rustworkx": lambda: rx.connected_components(rg),
            "networkx": lambda: list(nx.connected_components(ng)),
        }),
    ]
    if n <= 10_000:
        out.append(("avg path length", lambda: graph.average_shortest_path_length(*csr), {
            "igraph": lambda: ig.average_path_length(directed=False),
            "rustworkx": lambda: rx.unweighted_average_shortest_path_length(rg, parallel_threshold=300),
            "networkx": lambda: nx.average_shortest_path_length(ng.subgraph(largest)),
        }))
    else:
        out.append((f"avg path sampled {SAMPLED_SOURCES}",
                    lambda: graph.average_shortest_path_length_sampled(*csr, SAMPLED_SOURCES), {
                        "igraph": lambda: ig.distances(source=sources),
                        "networkx": lambda: [nx.single_source_shortest_path_length(ng, s) for s in sources],
                    }))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--budget", type=float, default=150.0, help="seconds one peer run may take")
    parser.add_argument("--full", action="store_true", help="also betweenness at 10^5 nodes (hours for the peers)")
    args = parser.parse_args()
    peers = ["igraph", "rustworkx", "networkx"]
    print(f"{'kernel':<24}{'n':>8}{'ours s':>11}" + "".join(f"{p + ' x':>14}" for p in peers))
    previous = {}  # (kernel family, peer) -> (n, seconds)
    for n in SIZES:
        csr, ig, rg, ng = build(n, 5 * n)
        for name, ours, theirs in lines(csr, ig, rg, ng, build(n, n // 2), n, args.full):
            family = name.split(" sampled")[0]
            ours_s = best_of(ours, args.budget)
            cells = []
            for peer in peers:
                f = theirs.get(peer)
                if f is None:
                    cells.append("-")
                    continue
                last = previous.get((family, peer))
                if last and last[1] * (n / last[0]) ** 2 > args.budget:
                    cells.append("skip")
                    continue
                t = best_of(f, args.budget)
                previous[(family, peer)] = (n, t)
                cells.append(f"{t / ours_s:.2f}")
            print(f"{name:<24}{n:>8}{ours_s:>11.4f}" + "".join(f"{c:>14}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
