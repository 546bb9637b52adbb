#!/usr/bin/python3
# Reads `perf script -F ip,sym` of malloc-probe samples with call chains on
# stdin and prints the N places that allocate most: each sample is named by
# its first two frames in the project's own code (namespace vs), innermost
# first, so "vs::HttpFramer::Feed <- vs::HttpStep::ServerData" reads as "Feed
# allocated, called from ServerData". Shares of all samples.
import collections
import sys

limit = int(sys.argv[1]) if len(sys.argv) > 1 else 30
counts = collections.Counter()
total = 0
frames = []


def flush():
    global total
    if not frames:
        return
    total += 1
    own = [f for f in frames if f.startswith("vs::")]
    counts[" <- ".join(own[:2]) if own else (frames[-1] if frames else "?")] += 1
    frames.clear()


for line in sys.stdin:
    line = line.strip()
    if not line:
        flush()
        continue
    parts = line.split(None, 1)
    if len(parts) == 2:
        sym = parts[1]
        # Drop argument lists and "(inlined)" marks: one name per function.
        sym = sym.replace(" (inlined)", "")
        cut = sym.find("(")
        if cut > 0:
            sym = sym[:cut]
        frames.append(sym)
flush()
for place, n in counts.most_common(limit):
    print("%5.1f%%  %s" % (100.0 * n / max(1, total), place))
