#!/usr/bin/env python3
"""Makes a seeded synthetic directory tree for the benchmark.

Directories hold a log-normally distributed number of files (median about 8, a few with
thousands); the directories form a random recursive tree (see make_tree). Files are sparse (their
sizes, up to a few GiB, take no disk space) and every time has nanoseconds. The same seed and
count always give the same tree.

Usage: make_tree.py DEST ENTRIES [SEED]   (DEST must not exist yet)
"""
import os
import random
import sys

WORDS = ["src", "lib", "test", "doc", "build", "data", "util", "core", "main", "config", "assets",
         "include", "module", "cache", "img", "report", "log", "index", "view", "model"]
EXTS = ["c", "h", "py", "txt", "md", "json", "o", "png", "html", "rs", "go", "cpp", "log", ""]
MAX_DEPTH = 24
EPOCH_2000 = 946684800
EPOCH_2025 = 1735689600


def fill(rng, fd, count):
    for i in range(count):
        name = "%s_%d.%s" % (rng.choice(WORDS), i, rng.choice(EXTS))
        f = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
        size = int(rng.lognormvariate(8.0, 3.0))
        if size > 0:
            os.ftruncate(f, min(size, 1 << 33))
        t = rng.randrange(EPOCH_2000, EPOCH_2025) * 1_000_000_000 + rng.randrange(1_000_000_000)
        os.utime(f, ns=(t, t))
        os.close(f)


def make_tree(dest, entries, seed):
    """Each new directory hangs below a directory chosen at random among those made so far (a
    random recursive tree: mean depth grows with the logarithm of the count, the top levels fan
    out widely), then gets its files."""
    rng = random.Random(seed)
    os.mkdir(dest)
    dirs = [(dest, 0)]
    made = 1
    fd = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
    count = min(int(rng.lognormvariate(2.1, 1.1)), entries - made)
    fill(rng, fd, count)
    os.close(fd)
    made += count
    while made < entries:
        parent, depth = dirs[rng.randrange(len(dirs))]
        if depth >= MAX_DEPTH:
            continue
        path = os.path.join(parent, "%s%d" % (rng.choice(WORDS), len(dirs)))
        os.mkdir(path)
        dirs.append((path, depth + 1))
        made += 1
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        count = min(int(rng.lognormvariate(2.1, 1.1)), 5000, entries - made)
        fill(rng, fd, count)
        os.close(fd)
        made += count
    return made


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    dest, entries = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    made = make_tree(dest, entries, seed)
    print("%s: %d entries" % (dest, made))


if __name__ == "__main__":
    main()
