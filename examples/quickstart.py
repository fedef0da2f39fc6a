"""A first look at Tavrin: write a small graph, commit, flush, compact, reopen, read it back."""

import tempfile
import uuid

import tavrin

print(f"tavrin {tavrin.__version__}")

with tempfile.TemporaryDirectory() as root:
    uri = f"file://{root}?ns=quickstart"  # the namespace "quickstart" in a local directory
    client = tavrin.Client(uri)

    ada, alan, grace = (str(uuid.uuid4()) for _ in range(3))  # node ids are UUID texts
    client.upsert_node_with_labels(["Person", "Mathematician"], ada, {"name": "Ada", "born": 1815})
    client.merge_nodes("Person", [
        {"id": alan, "name": "Alan", "born": 1912},
        {"id": grace, "name": "Grace", "born": 1906},
    ])
    client.merge_edges("INSPIRED", [
        {"src": ada, "dst": alan, "via": "the Notes"},
        {"src": ada, "dst": grace, "via": "the Notes"},
    ])
    print("committed up to LSN", client.commit())  # the staged writes become durable
    client.flush()  # the memtable becomes level-0 SSTs
    client.upsert_node("Person", grace, {"name": "Grace Hopper", "born": 1906})
    client.flush()  # commits first, then a second level-0 SST
    print("compaction:", client.compact())  # the two node SSTs become one at level 1
    del client  # a client ends when it is dropped

    client = tavrin.Client(uri)
    print("lookup:", client.lookup_node("Person", ada))
    for edge in client.out_edges("INSPIRED", ada):
        person = client.lookup_node("Person", edge["dst"])
        print("Ada inspired", person["properties"]["name"], "through", edge["properties"]["via"])
    table = client.scan_label_arrow("Person")  # a pyarrow.Table
    print(table.select(["id", "labels", "name", "born"]).sort_by("born"))
