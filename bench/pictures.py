"""Camera-like pictures for the benches that stream: a smooth scene panning two pixels a frame,
with fresh sensor noise in each picture, so the encoder has the work a camera gives it (a flat
picture encodes in about half the time)."""


def moving_pictures(seed, width=640, height=480, count=60):
    """`count` pictures (height x width x 3, uint8) that a camera cycles through."""
    import numpy as np

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width + 2 * count]
    scene = np.empty((height, x.shape[1], 3), np.uint8)
    scene[..., 0] = (x * 255 // (x.shape[1] - 1))
    scene[..., 1] = (y * 255 // (height - 1))
    scene[..., 2] = ((x // 8 + y // 8) % 2) * 120 + 60
    return [scene[:, 2 * i:2 * i + width] + rng.integers(0, 12, size=(height, width, 3), dtype=np.uint8)
            for i in range(count)]
