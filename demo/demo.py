"""A short tour of yqe_mcp_native, run by scripts/demo.sh."""
import numpy as np

import yqe_mcp_native
from yqe_mcp_native import graph, hd, vec


def show_modules():
    print("yqe_mcp_native submodules:", ", ".join(yqe_mcp_native.__all__))


def show_vector_index(rng):
    print("\n# vec: exact cosine nearest neighbours")
    data = rng.standard_normal((1000, 384)).astype(np.float32)
    index = vec.ExactIndex(384, 1000)
    index.add_items(data, list(range(1000)))
    index.mark_deleted(7)
    query = data[7] + 0.01 * rng.standard_normal(384).astype(np.float32)
    labels, distances = index.knn_query(query, 3)
    print("nearest to a point beside the deleted label 7:", labels[0].tolist(),
          "distances", [round(float(d), 4) for d in distances[0]])


def to_csr(n, sources, targets):
    """Symmetric CSR arrays of an undirected edge list."""
    u = np.concatenate([sources, targets]).astype(np.int64)
    v = np.concatenate([targets, sources]).astype(np.int64)
    order = np.lexsort((v, u))
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(u, minlength=n), out=indptr[1:])
    return indptr, np.ascontiguousarray(v[order])


def show_graph_kernels():
    print("\n# graph: kernels over CSR arrays")
    sources, targets = graph.gnm_random_graph(200, 400, 42)
    indptr, indices = to_csr(200, sources, targets)
    components = graph.connected_components(indptr, indices, 200)
    print("G(200, 400) with seed 42:", len(components), "components, largest", max(map(len, components)))
    scores, ids = graph.betweenness_centrality(indptr, indices, 200)
    top = ids[np.argsort(-scores, kind="stable")[:3]].tolist()
    print("most central nodes:", top, "average clustering", round(graph.average_clustering(indptr, indices, 200), 4))


def show_hypervectors(rng):
    print("\n# hd: hypervectors")
    a = rng.standard_normal(384).astype(np.float32)
    b = a + 0.3 * rng.standard_normal(384).astype(np.float32)
    ha, hb, hc = hd.project(a), hd.project(b), hd.project(-a)
    print("10,000-bit codes of", len(ha), "bytes; Hamming distance to a near embedding",
          round(hd.bsc_hamming(ha, hb), 3), "and to its negation", round(hd.bsc_hamming(ha, hc), 3))
    bundle = hd.bsc_bundle([ha, hb, hc], 10000)
    print("majority bundle of the three, distance to the first:", round(hd.bsc_hamming(bundle, ha), 3))


def main():
    rng = np.random.default_rng(1)
    show_modules()
    show_vector_index(rng)
    show_graph_kernels()
    show_hypervectors(rng)


if __name__ == "__main__":
    main()
