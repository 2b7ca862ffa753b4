#!/usr/bin/python3
"""Peak memory and time of the office conversions' look through a document before LibreOffice
reads it: RTF files of nothing but "{" (480 KB and 20 MB), an RTF of 2 MB of text with a field
after 70,000 blanks, a DOCX whose main part holds 2 MB of text, and DOCX files whose picture is
gzip data of blanks and then SVG (64 MB, read; 310 MB, past the cap of 300 MB), each to pdf
(larger documents of text keep LibreOffice itself past its 90 seconds). Each run is a
whole process (the bridge harness running the Convert screen's job) under GNU time, with the
outcome it gave (ok and the output's size, or the refusal's words).

  [taskset -c 0,1] office_limits.py KXCALL [--only NAME,...] [--to FMT,...] [--dir DIR]
                                          [--timeout SECONDS] [--against OTHER_KXCALL]

Bounds: the 20 MB of "{" refused or converted within 60 s and 1 GiB, the 480 KB within 2 s; the
SVG of 310 MB refused within 60 s and 256 MB, never held. Every
run is held to 4 GB of address space and to the timeout (120 s, or SECONDS). The inputs are
generated in a temporary folder and removed afterwards, or kept in DIR for the next run; with
--against each case runs on both builds, one after the other.
"""
import sys
import zipfile
import zlib

# A whole process under GNU time, its outcome and the output's digest: the data benchmark's own.
from dataconv_limits import run_cases


def braces(n):
    def make(path):
        with open(path, 'wb') as f:
            f.write(b'{\\rtf1 ' + b'{' * n)
    return make


def long_field(path):
    with open(path, 'wb') as f:
        f.write(b'{\\rtf1\\ansi ')
        line = b'Some words of the letter, and more of them.\\par\n'
        f.write(line * (2000000 // len(line)))
        f.write(b'{\\field{\\*\\fldinst' + b' ' * 70000 + b'INCLUDEPICTURE "file:///etc/hostname"}{\\fldrslt x}}}')


def big_docx(path, picture=None):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
                   'Target="word/document.xml"/></Relationships>')
        with z.open('word/document.xml', 'w') as f:
            f.write(b'<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>')
            p = b'<w:p><w:r><w:t>Paragraph of the text, and more of it.</w:t></w:r></w:p>'
            f.write(p * (2000000 // 38))
            f.write(b'</w:body></w:document>')
        if picture:
            z.writestr('word/media/image1.png', picture)


def svg_after_blanks(mb):
    """A DOCX whose picture is gzip data of mb megabytes of blanks and then SVG that links a file."""
    def make(path):
        gz = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        blanks = b' ' * (1 << 20)
        data = b''.join(gz.compress(blanks) for _ in range(mb))
        data += gz.compress(b'<svg xmlns="http://www.w3.org/2000/svg"><image href="file:///etc/hostname"/></svg>') + gz.flush()
        big_docx(path, data)
    return make


def main():
    run_cases(__doc__, [
        ('braces480k.rtf', braces(480000), ['pdf']),
        ('braces20m.rtf', braces(20000000), ['pdf']),
        ('field2m.rtf', long_field, ['pdf']),
        ('text2.docx', big_docx, ['pdf']),
        ('svg64m.docx', svg_after_blanks(64), ['pdf']),
        ('svg310m.docx', svg_after_blanks(310), ['pdf']),
    ], 'mq-office-')


if __name__ == '__main__':
    sys.exit(main())
