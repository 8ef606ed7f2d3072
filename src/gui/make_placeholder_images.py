#!/usr/bin/python3
"""Draws the placeholder artwork of the window forms (logos, sidebar icons, selector arrows,
the preview pictures) and the application icon.

Run with Debian's python3 (Pillow) from this folder; the PNG files are committed beside it and
the icon "applogo.ico" one folder up. The wordmark is set in DejaVu Sans Bold (Debian's
fonts-dejavu-core); the application itself needs no font for it.
"""
from PIL import Image, ImageDraw, ImageFont

TEAL = (26, 163, 187, 255)
GREY = (55, 65, 81, 255)
WORDMARK_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def wordmark(d, box, text):
    """Sets the text in the largest size that fits the box, centred on the box's height."""
    left, top, right, bottom = box
    for points in range(bottom - top, 4, -1):
        font = ImageFont.truetype(WORDMARK_FONT, points)
        x0, y0, x1, y1 = d.textbbox((0, 0), text, font=font)
        if x1 - x0 <= right - left and y1 - y0 <= bottom - top:
            break
    d.text((left - x0, (top + bottom - (y1 - y0)) // 2 - y0), text, font=font, fill=GREY)


def logo(name, size, with_word):
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    h = size[1]
    d.ellipse((2, 2, h - 2, h - 2), fill=TEAL)
    d.ellipse((h // 4, h // 4, h - h // 4, h - h // 4), fill=(255, 255, 255, 255))
    if with_word:
        wordmark(d, (h + 8, h // 4, size[0] - 4, h - h // 4), "Kestrovia")
    img.save(name)


def icon(name, draw):
    img = Image.new("RGBA", (24, 24), (0, 0, 0, 0))
    draw(ImageDraw.Draw(img))
    img.save(name)


def preview(name, draw):
    img = Image.new("RGB", (960, 540), (255, 255, 255))
    draw(ImageDraw.Draw(img))
    img.save(name)


def starting(d):
    d.rectangle((0, 0, 959, 539), fill=(243, 244, 246))
    d.ellipse((420, 210, 540, 330), outline=TEAL, width=10)
    d.rectangle((470, 200, 490, 230), fill=(243, 244, 246))


def app_icon(name):
    img = Image.new("RGBA", (256, 256), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.ellipse((8, 8, 248, 248), fill=TEAL)
    d.ellipse((64, 64, 192, 192), fill=(255, 255, 255, 255))
    img.save(name, sizes=[(16, 16), (32, 32), (48, 48), (256, 256)])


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
preview("ph_white.png", lambda d: None)
preview("ph_start.png", starting)
app_icon("../applogo.ico")
