"""Pictures of every kind the readers take, made from a seed: gradients with
noise, so that they neither compress to nothing nor are pure noise."""

import os
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from PIL import Image

# (file suffix, PIL mode, save arguments): each takes another way through the
# command (carried PNG, JPEG and fax data; Flate, Group 4 and palette rows).
KINDS = (
    (".png", "RGB", {"compress_level": 1}),
    (".jpg", "RGB", {"quality": 85}),
    (".tif", "1", {"compression": "group4"}),
    (".bmp", "P", {}),
    (".pgm", "L", {}),
    (".png", "L", {"compress_level": 1}),
    (".pbm", "1", {}),
    (".ppm", "RGB", {}),
)


def picture(seed, width, height, mode):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = (x * (200 / width) + y * (55 / height)).astype(np.int16)
    if mode == "1":
        shapes = ((x // 24 + y // 16 + seed) % 3 == 0) ^ (rng.random((height, width)) < 0.02)
        return Image.fromarray(~shapes)
    if mode in ("L", "P"):
        gray = np.clip(base + rng.integers(-12, 12, (height, width)), 0, 255).astype(np.uint8)
        image = Image.fromarray(gray)
        return image.quantize(64) if mode == "P" else image
    planes = [np.clip(np.roll(base, shift, axis=1) + rng.integers(-12, 12, (height, width)), 0, 255)
              for shift in (0, width // 3, 2 * width // 3)]
    return Image.fromarray(np.dstack(planes).astype(np.uint8))


def _save(job):
    index, path, width, height, mode, arguments = job
    picture(index, width, height, mode).save(path, **arguments)


def make_pictures(folder, count, width=1000, height=750, processes=4):
    """`count` pictures in `folder`, the kinds in turn, sizes varied around
    width x height; their paths in order."""
    os.makedirs(folder, exist_ok=True)
    jobs = []
    for index in range(count):
        suffix, mode, arguments = KINDS[index % len(KINDS)]
        w = width - width // 4 + (index * 37) % (width // 2)
        h = height - height // 4 + (index * 53) % (height // 2)
        jobs.append((index, os.path.join(folder, f"scan{index:05d}{suffix}"), w, h, mode, arguments))
    with ProcessPoolExecutor(processes) as pool:
        list(pool.map(_save, jobs, chunksize=8))
    return [job[1] for job in jobs]
