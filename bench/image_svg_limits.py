#!/usr/bin/python3
"""Peak memory of SVG to PNG at 1, 4, 16 and 32 MB of text, against the bound of a drawing's tree
(16 times its text, or 256 MB for a smaller one): drawings of many small elements, whose tree is
what costs, and of long paths, whose text is. Each run is a whole process (the bridge harness
running the Convert screen's job) under GNU time; "x text" is the peak over the file's size.

  [taskset -c 0,1] image_svg_limits.py KXCALL [--only NAME,...] [--dir DIR] [--timeout SECONDS]
                                             [--against OTHER_KXCALL]
"""
import sys

from dataconv_limits import run_cases

MB = 1 << 20


def drawing(path, size, element):
    head = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1000 1000" width="200" height="200">\n'
    with open(path, 'w') as f:
        f.write(head)
        written, i = len(head), 0
        while written < size:
            s = element(i)
            f.write(s)
            written += len(s)
            i += 1
        f.write('</svg>\n')


def rects(mb):
    return lambda path: drawing(path, mb * MB, lambda i: '<rect x="%d" y="%d" width="3" height="3" fill="#%06x"/>\n' % (
        i % 997, i // 997 % 997, i % 0xFFFFFF))


def paths(mb):
    return lambda path: drawing(path, mb * MB, lambda i: '<path fill="none" stroke="#000" d="M%d %d%s"/>\n' % (
        i % 997, i % 991, ''.join(' L%d %d' % (i * j % 1000, (i + j) % 1000) for j in range(200))))


CASES = [(f'{kind}-{mb}mb.svg', make(mb), ['png']) for mb in (1, 4, 16, 32) for kind, make in
         (('rects', rects), ('paths', paths))]


def main():
    # The peak in MB over the text in MB.
    run_cases(__doc__, CASES, 'mq-svg-', ratio=lambda name, size: size / MB)


if __name__ == '__main__':
    sys.exit(main())
