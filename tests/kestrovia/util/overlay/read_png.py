"""Reads a PNG with imageio and prints its shape, channel sums and the RGB values at points.

Usage: read_png.py FILE X,Y [X,Y ...]
"""
import sys

import imageio


def main():
    image = imageio.imread(sys.argv[1])
    print(*image.shape)
    print(*(int(image[:, :, c].sum(dtype="int64")) for c in range(image.shape[2])))
    for point in sys.argv[2:]:
        x, y = (int(v) for v in point.split(","))
        print(*(int(v) for v in image[y, x]))


main()
