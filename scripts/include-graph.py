#!/usr/bin/env python3
"""Prints the include graph of a source folder by unit (foo.h and foo.cpp are the unit foo)
and the units that include each other, directly or through others. Exits 1 when there are.

  scripts/include-graph.py [folder] [include folder...]

An include "x.h" resolves as the compiler finds it: next to the file that includes it, then
in the folder, then in each include folder given relative to it (src/agent: platform).
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "src/agent"
extra = sys.argv[2:] if len(sys.argv) > 2 else (["platform"] if root.rstrip("/").endswith("src/agent") else [])

includes = {}
for folder, _, files in os.walk(root):
    for f in files:
        if not f.endswith((".h", ".cpp")):
            continue
        rel = os.path.relpath(os.path.join(folder, f), root)
        unit = os.path.splitext(rel)[0]
        names = includes.setdefault(unit, set())
        with open(os.path.join(root, rel), errors="replace") as src:
            for line in src:
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if m:
                    names.add((os.path.dirname(rel), m.group(1)))

edges = {u: set() for u in includes}
for unit, names in includes.items():
    for here, name in names:
        for cand in [os.path.join(here, name), name] + [os.path.join(d, name) for d in extra]:
            if os.path.isfile(os.path.join(root, cand)):
                target = os.path.splitext(os.path.normpath(cand))[0]
                if target != unit:
                    edges[unit].add(target)
                break

# Strongly connected components (Tarjan, iterative): a component of more than one unit is a
# set of units that depend on each other.
index, low, stack, on, comps, counter = {}, {}, [], set(), [], [0]
for start in sorted(edges):
    if start in index:
        continue
    work = [(start, iter(sorted(edges[start])))]
    index[start] = low[start] = counter[0]
    counter[0] += 1
    stack.append(start)
    on.add(start)
    while work:
        v, it = work[-1]
        w = next(it, None)
        if w is not None:
            if w not in index:
                index[w] = low[w] = counter[0]
                counter[0] += 1
                stack.append(w)
                on.add(w)
                work.append((w, iter(sorted(edges[w]))))
            elif w in on:
                low[v] = min(low[v], index[w])
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[v])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            comps.append(sorted(comp))

for unit in sorted(edges):
    print(f"{unit} -> {', '.join(sorted(edges[unit])) or '-'}")
cycles = [c for c in comps if len(c) > 1]
for c in cycles:
    print("depend on each other:", ", ".join(c))
print("cycles:", len(cycles))
sys.exit(1 if cycles else 0)
