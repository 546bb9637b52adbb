"""System call counts for the bench scripts.

usage: syscall-table.py names COUNTS      "count number" lines (perf script, uniq -c)
                                          to "name count" lines
       syscall-table.py table DIR ROW:LABEL...
                                          the DIR/calls-ROW files ("name count per
                                          unit") side by side as a Markdown table
"""
import re
import sys

UNISTD = "/usr/include/x86_64-linux-gnu/asm/unistd_64.h"


def names(counts):
    by_number = {}
    for line in open(UNISTD):
        m = re.match(r"#define __NR_(\w+) (\d+)", line)
        if m:
            by_number[m.group(2)] = m.group(1)
    for line in open(counts):
        n, nr = line.split()
        print(by_number.get(nr, "nr" + nr), n)


def table(folder, cols):
    cols = [c.split(":", 1) for c in cols]
    rows = {}
    for i, (row, _) in enumerate(cols):
        for line in open("%s/calls-%s" % (folder, row)):
            name, n = line.split()
            rows.setdefault(name, [0.0] * len(cols))[i] += float(n)
    print("| call | " + " | ".join(label for _, label in cols) + " |")
    print("|---" * (len(cols) + 1) + "|")
    for name, v in sorted(rows.items(), key=lambda kv: -max(kv[1])):
        if max(v) >= 0.005:
            print("| %s | %s |" % (name, " | ".join("%.2f" % x for x in v)))
    print("| total | %s |" % " | ".join("%.2f" % sum(v[i] for v in rows.values()) for i in range(len(cols))))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "names":
        names(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "table":
        table(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
