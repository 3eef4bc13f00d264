#!/usr/bin/env python3
# The include arrows of the sources form layers: no area of app/ includes one that includes it
# back (directly or around a loop), every area includes only areas on lower lines of the order
# that app/kit/README.md draws (and every area has its line there), and the libraries below app/
# include only those below them. Prints each loop or arrow against the order, and exits 1 when
# there is one.
import collections
import os
import re
import sys

root = sys.argv[1]
include = re.compile(r'#include "([a-z_]+)/([a-z_0-9]+)/[a-z_0-9]+\.h"')

def arrows(top, area_of):
    edges = collections.defaultdict(list)
    for folder, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, name)
            source = area_of(os.path.relpath(path, root))
            if source is None:
                continue
            for found in include.finditer(open(path, errors='replace').read()):
                target = area_of(found.group(1) + '/' + found.group(2) + '/')
                if target and target != source:
                    edges[(source, target)].append(os.path.relpath(path, root) + ' -> ' + found.group(0)[10:-1])
    return edges

def loops(edges):
    adjacent = collections.defaultdict(set)
    for a, b in edges:
        adjacent[a].add(b)
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]
    def visit(v):
        index[v] = low[v] = counter[0]; counter[0] += 1; stack.append(v); on.add(v)
        for w in adjacent[v]:
            if w not in index:
                visit(w); low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop(); on.discard(w); group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))
    sys.setrecursionlimit(10000)
    for v in sorted({x for e in edges for x in e}):
        if v not in index:
            visit(v)
    return found

# app/: an area is its first folder; the composition root (shell) and the tools sit on top.
def app_area(rel):
    parts = rel.split('/')
    if parts[0] != 'app' or len(parts) < 3 or parts[1] in ('shell', 'tools', 'resources'):
        return None
    return parts[1]

# The libraries below app/: a module is its top folder.
libraries = ['core', 'drivers', 'ssh', 'host', 'monitor', 'export', 'sync', 'cli']
def library(rel):
    top = rel.split('/')[0]
    return top if top in libraries else None

failed = False
for title, edges in (('app/', arrows('app', app_area)),
                     ('libraries', {k: v for t in libraries for k, v in arrows(t, library).items()})):
    for group in loops(edges):
        failed = True
        print(f'{title}: these include each other around a loop: {" ".join(group)}')
        for (a, b), lines in sorted(edges.items()):
            if a in group and b in group:
                print(f'    {a} -> {b}: ' + '; '.join(lines[:3]))
# The order of app/kit/README.md: "N. `area/`, `area/` …" under "## The areas as layers".
def layer_order():
    levels = {}
    text = open(os.path.join(root, 'app', 'kit', 'README.md'), errors='replace').read()
    section = text.split('## The areas as layers', 1)
    if len(section) < 2:
        return levels
    for line in section[1].splitlines():
        numbered = re.match(r'\s*(\d+)\.\s+(.*)', line)
        if line.startswith('## '):
            break
        if numbered:
            for area in re.findall(r'`([a-z_]+)/`', numbered.group(2)):
                levels[area] = int(numbered.group(1))
    return levels

levels = layer_order()
if not levels:
    failed = True
    print('app/kit/README.md draws no order of the areas')
app_edges = arrows('app', app_area)
areas = {x for e in app_edges for x in e} | {d for d in os.listdir(os.path.join(root, 'app'))
                                              if os.path.isdir(os.path.join(root, 'app', d)) and app_area('app/' + d + '/x') }
for area in sorted(areas):
    if levels and area not in levels:
        failed = True
        print(f'app/{area}/ has no line in the order of app/kit/README.md')
for (a, b), lines in sorted(app_edges.items()):
    if a in levels and b in levels and levels[a] <= levels[b]:
        failed = True
        print(f'app/{a}/ (line {levels[a]}) includes app/{b}/ (line {levels[b]}), not below it: ' + '; '.join(lines[:3]))

# The ground of the libraries depends on nothing of this project.
for (a, b), lines in sorted(arrows('core', library).items()):
    failed = True
    print(f'core/ includes {b}/: ' + '; '.join(lines[:3]))
sys.exit(1 if failed else 0)
