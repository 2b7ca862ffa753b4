#!/usr/bin/python3
"""Peak memory and time of document conversions of large documents of the kinds people have: an HTML
page of 2 million short paragraphs to docx, a text of 10 million lines (a log) to epub, and
documents of short paragraphs holding 16 MB of text (DOCX, HTML, Markdown and plain text) to md,
html and docx, ODTs of 2 million short paragraphs (small packages, one with a span in each paragraph) to md and html, and a Markdown
file of a million paragraphs with a word in emphasis each to html, docx, odt and epub. Each run is a whole process (the bridge harness running the Convert screen's job)
under GNU time, with the outcome it gave (ok and the output's size, or the refusal's words) and the
peak as a multiple of the text the document holds.

  [taskset -c 0,1] doc_limits.py KXCALL [--only NAME,...] [--to FMT,...] [--dir DIR]
                                       [--timeout SECONDS] [--against OTHER_KXCALL]

Every run is held to 4 GB of address space and to the timeout (120 s, or SECONDS). The inputs are
generated in a temporary folder and removed afterwards, or kept in DIR for the next run. Each
output's SHA-256 (its first 16 digits) is shown, so two builds' outputs can be compared byte for
byte (EPUB and DOCX outputs carry a fresh identifier or time, so theirs differ between runs); with
--against each case runs on both builds, one after the other, and both lines are shown. LIMITS.md
beside this file keeps the figures of every such benchmark, before and after.
"""
import sys
import zipfile
from xml.sax.saxutils import escape

# A whole process under GNU time, its outcome and the output's digest: the data benchmark's own.
from dataconv_limits import run_cases


def para(n):
    # A short paragraph: a few words, as notes, lists and subtitles hold them.
    return f'Paragraph {n} of text.'


def paras(mb):
    """The paragraphs' texts until they hold mb MB."""
    out, size, n = [], 0, 0
    while size < mb * 1000000:
        n += 1
        t = para(n)
        out.append(t)
        size += len(t)
    return out


def html_doc(path, texts):
    with open(path, 'w') as f:
        f.write('<!DOCTYPE html><html><head><title>Short paragraphs</title></head><body>\n')
        for i in range(0, len(texts), 10000):
            f.write(''.join(f'<p>{escape(t)}</p>\n' for t in texts[i:i + 10000]))
        f.write('</body></html>\n')


def md_doc(path, texts):
    with open(path, 'w') as f:
        for i in range(0, len(texts), 10000):
            f.write(''.join(f'{t}\n\n' for t in texts[i:i + 10000]))


def txt_doc(path, texts, sep='\n\n'):
    with open(path, 'w') as f:
        for i in range(0, len(texts), 10000):
            f.write(''.join(t + sep for t in texts[i:i + 10000]))


W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'


def docx_doc(path, texts):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml',
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Override PartName="/word/document.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.'
                   'main+xml"/></Types>')
        z.writestr('_rels/.rels',
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.'
                   'org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.'
                   'openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
                   'Target="word/document.xml"/></Relationships>')
        with z.open('word/document.xml', 'w', force_zip64=True) as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}"><w:body>'.encode())
            for i in range(0, len(texts), 10000):
                f.write(''.join(f'<w:p><w:r><w:t>{escape(t)}</w:t></w:r></w:p>'
                                for t in texts[i:i + 10000]).encode())
            f.write(b'</w:body></w:document>')


ODT_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:fo="urn:oasis:names:tc:xsl-fo-compatible:1.0"')


def odt_doc(path, n, span=False):
    """n short paragraphs (with span, a word of each in a bold span): a small package whose body is
    millions of elements."""
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')
        z.writestr('META-INF/manifest.xml',
                   '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:'
                   'tc:opendocument:xmlns:manifest:1.0"><manifest:file-entry manifest:full-path="/" '
                   'manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry '
                   'manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
        with z.open('content.xml', 'w', force_zip64=True) as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ODT_NS}>'
                    '<office:automatic-styles><style:style style:name="T1" style:family="text">'
                    '<style:text-properties fo:font-weight="bold"/></style:style></office:automatic-styles>'
                    '<office:body><office:text>'.encode())
            p = ('<text:p>Short <text:span text:style-name="T1">paragraph</text:span>.</text:p>' if span
                 else '<text:p>Short paragraph.</text:p>')
            chunk = p * 10000
            for _ in range(n // 10000):
                f.write(chunk.encode())
            f.write(b'</office:text></office:body></office:document-content>')


def md_emph_doc(path, n):
    """n short paragraphs with a word in emphasis (`Para N *x*`): a few inlines a paragraph."""
    with open(path, 'w') as f:
        for i in range(0, n, 10000):
            f.write(''.join(f'Para {j} *x*\n\n' for j in range(i + 1, i + 10001)))


def log_lines(path, n):
    with open(path, 'w') as f:
        for i in range(0, n, 100000):
            f.write(''.join(f'line {j}\n' for j in range(i, min(n, i + 100000))))


def cases():
    """(name, maker, targets, text bytes or None)."""
    def with_texts(write, mb, **kw):
        return lambda p: write(p, paras(mb), **kw)
    return [
        ('paras2m.html', lambda p: html_doc(p, [para(n) for n in range(1, 2000001)]), ['docx']),
        ('lines10m.txt', lambda p: log_lines(p, 10000000), ['epub']),
        ('paras16.docx', with_texts(docx_doc, 16), ['md', 'html']),
        ('paras16.html', with_texts(html_doc, 16), ['docx', 'md']),
        ('paras16.md', with_texts(md_doc, 16), ['docx', 'html']),
        ('paras16.txt', with_texts(txt_doc, 16), ['docx', 'html', 'md']),
        ('paras2m.odt', lambda p: odt_doc(p, 2000000), ['md', 'html']),
        ('spans2m.odt', lambda p: odt_doc(p, 2000000, span=True), ['md', 'html']),
        ('emph1m.md', lambda p: md_emph_doc(p, 1000000), ['html', 'docx', 'odt', 'epub']),
    ]


def text_mb(name, size):
    """The text the document holds, in MB: what its peak is measured against."""
    if name.startswith('paras16'):
        return 16
    if name == 'paras2m.html':
        return sum(len(para(n)) for n in range(1, 2000001)) / 1e6
    if name.endswith('2m.odt'):
        return 2000000 * len('Short paragraph.') / 1e6
    return size / 1e6


def main():
    run_cases(__doc__, cases(), 'mq-documents-', text_mb)


if __name__ == '__main__':
    sys.exit(main())
