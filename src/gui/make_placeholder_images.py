#!/usr/bin/python3
"""Draws the placeholder artwork of the window forms (logos, sidebar icons, selector arrows).

Run with Debian's python3 (Pillow) from this folder; the PNG files are committed beside it.
"""
from PIL import Image, ImageDraw

TEAL = (26, 163, 187, 255)
GREY = (55, 65, 81, 255)


def logo(name, size, with_word):
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    h = size[1]
    d.ellipse((2, 2, h - 2, h - 2), fill=TEAL)
    d.ellipse((h // 4, h // 4, h - h // 4, h - h // 4), fill=(255, 255, 255, 255))
    if with_word:
        d.rounded_rectangle((h + 8, h // 3, size[0] - 4, h - h // 3), radius=h // 8, fill=GREY)
    img.save(name)


def icon(name, draw):
    img = Image.new("RGBA", (24, 24), (0, 0, 0, 0))
    draw(ImageDraw.Draw(img))
    img.save(name)


def arrow(name, pointing_down):
    img = Image.new("RGBA", (14, 14), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    points = [(2, 4), (12, 4), (7, 10)] if pointing_down else [(2, 10), (12, 10), (7, 4)]
    d.polygon(points, fill=GREY)
    img.save(name)


logo("quillmere_compound_logo.png", (275, 65), True)
logo("logo_icon2.png", (45, 45), False)
icon("1.png", lambda d: (d.ellipse((3, 3, 21, 21), outline=GREY, width=2), d.rectangle((11, 15, 13, 17), fill=GREY),
                         d.rectangle((11, 7, 13, 13), fill=GREY)))
icon("2.png", lambda d: (d.rectangle((3, 4, 13, 20), outline=GREY, width=2), d.line((10, 12, 21, 12), fill=GREY, width=2),
                         d.polygon([(21, 12), (17, 8), (17, 16)], fill=GREY)))
icon("3.png", lambda d: (d.ellipse((8, 3, 16, 11), fill=GREY), d.pieslice((4, 13, 20, 29), 180, 360, fill=GREY)))
icon("4.png", lambda d: (d.rectangle((5, 3, 19, 21), outline=GREY, width=2), d.line((8, 8, 16, 8), fill=GREY, width=2),
                         d.line((8, 12, 16, 12), fill=GREY, width=2), d.line((8, 16, 13, 16), fill=GREY, width=2)))
icon("8.png", lambda d: (d.rounded_rectangle((2, 6, 22, 18), radius=3, outline=GREY, width=2),
                         d.line((2, 10, 22, 10), fill=GREY, width=2)))
arrow("6.png", True)
arrow("9.png", False)
