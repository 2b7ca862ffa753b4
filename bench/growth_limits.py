#!/usr/bin/python3
"""Peak memory and time of conversions whose work grows far past their input: a 123 KB PDF whose pages'
content streams claim JBIG2 pictures of 524288 x 32000 (to txt), XLSXs of 108 KB and 84 KB whose
shared strings table claims two billion strings and holds 8,800 of 10,000 letters (88 MB of text)
or 2.6 million of one letter (to csv), an XLSX of 56 KB of one 100 KB shared string used in 10,000 cells
(to csv, 1 GB of text), an NDJSON of 159 KB of 10,000 records, each a key of its own, so every row
of the table has 10,000 columns (to html, 900 MB), a gz and a zip of about 1 MB that unpack to 1 GiB
of zeros (into a folder), and TOML nested 257 and 1,001 deep in arrays and in inline tables and a
table header 1,001 dotted keys deep (to json), and lists of records of YAML, TOML and XML of 1, 4, 16 and
32 MB (to json), each peak also shown as a multiple of its text. Each run is a whole process (the bridge harness
running the Convert screen's job) under GNU time, its peak the whole tree of its processes
(dataconv_limits.run), with the outcome it gave (ok and the output's size, or the refusal's words)
and what the run left in the output folder and beside the input.

  [taskset -c 0,1] growth_limits.py KXCALL [--only NAME,...] [--to FMT,...] [--dir DIR]
                                          [--timeout SECONDS] [--against OTHER_KXCALL]

Bounds: the PDF refused or converted within 60 s and 1 GiB; the shared strings refused while they
are read, within little memory; an output that would pass both 256 MiB and 1,000 x its input
(archives: what they unpack) stopped, removed and failing with words that name it, nothing left
under any name; the TOML refused by one nesting limit, in the program's words; the trees of YAML, TOML and XML at most 16
times their text, the whole process tree counted. Every run is held to
4 GB of address space and to the timeout (120 s, or SECONDS). The inputs are generated in a
temporary folder and removed afterwards, or kept in DIR for the next run.
"""
import gzip
import json
import os
import random
import struct
import sys
import zipfile
import zlib

# A whole process under GNU time and its whole tree's peak, its outcome: the data benchmark's own.
from dataconv_limits import run_cases


def jbig2_claim(w, h):
    # One page information segment (type 48, page 1, 19 bytes): width, height, resolutions, flags.
    return struct.pack('>IBBBIIIII', 0, 48, 0, 1, 19, w, h, 0, 0) + b'\x00' * 3


def pdf(path, objs):
    out = b'%PDF-1.4\n'
    offs = []
    for i, o in enumerate(objs):
        offs.append(len(out))
        out += f'{i + 1} 0 obj\n'.encode() + o + b'\nendobj\n'
    xref = len(out)
    out += f'xref\n0 {len(objs) + 1}\n0000000000 65535 f \n'.encode()
    out += b''.join(f'{o:010d} 00000 n \n'.encode() for o in offs)
    out += f'trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n'.encode()
    with open(path, 'wb') as f:
        f.write(out)


def pdf_claims(path, pages=433):
    """Pages whose content stream is a JBIG2 page of 524288 x 32000 (2 GB of bits), every other one
    through Flate as well, and a line of text on every tenth."""
    claim = jbig2_claim(524288, 32000)
    objs = [b'<< /Type /Catalog /Pages 2 0 R >>',
            f'<< /Type /Pages /Kids [{" ".join(f"{4 + 2 * i} 0 R" for i in range(pages))}] /Count {pages} >>'.encode(),
            b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>']
    for i in range(pages):
        objs.append(f'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> '
                    f'/Contents {5 + 2 * i} 0 R >>'.encode())
        if i % 10 == 9:
            data, filt = f'BT /F1 12 Tf 72 700 Td (Page {i + 1}) Tj ET\n'.encode(), ''
        elif i % 2:
            data, filt = zlib.compress(claim), ' /Filter [/FlateDecode /JBIG2Decode]'
        else:
            data, filt = claim, ' /Filter /JBIG2Decode'
        objs.append(f'<< /Length {len(data)}{filt} >>\nstream\n'.encode() + data + b'\nendstream')
    pdf(path, objs)


XL_TYPES = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
            'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
            'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/'
            'workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-'
            'officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType='
            '"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>')
SML = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'


def xlsx_shared(path, sst_head, strings, cells):
    """A workbook of one sheet: the shared strings table (its head, then strings(f) writing the items)
    and cells(f) writing the sheet's rows."""
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr('[Content_Types].xml', XL_TYPES)
        z.writestr('_rels/.rels', f'<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                   f'package/2006/relationships"><Relationship Id="rId1" Type="{REL}/officeDocument" '
                   'Target="xl/workbook.xml"/></Relationships>')
        z.writestr('xl/workbook.xml', f'<workbook xmlns="{SML}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" '
                   'r:id="rId1"/></sheets></workbook>')
        z.writestr('xl/_rels/workbook.xml.rels', f'<?xml version="1.0"?><Relationships xmlns="http://schemas.'
                   f'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="{REL}/worksheet" '
                   f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{REL}/sharedStrings" '
                   'Target="sharedStrings.xml"/></Relationships>')
        with z.open('xl/sharedStrings.xml', 'w', force_zip64=True) as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{SML}" {sst_head}>'.encode())
            strings(f)
            f.write(b'</sst>')
        with z.open('xl/worksheets/sheet1.xml', 'w') as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{SML}"><sheetData>'.encode())
            cells(f)
            f.write(b'</sheetData></worksheet>')


def xlsx_many_strings(length, n):
    """n shared strings of length letters in a table that claims two billion, one cell using the
    first."""
    def make(path):
        group = max(1, 1000000 // length)
        item = f'<si><t>{"a" * length}</t></si>'.encode() * group
        xlsx_shared(path, 'count="2000000000" uniqueCount="2000000000"',
                    lambda f: [f.write(item) for _ in range(n // group)],
                    lambda f: f.write(b'<row r="1"><c r="A1" t="s"><v>0</v></c></row>'))
    return make


def xlsx_long_string(path, chars=100000, uses=10000):
    # One string of words (chars long), used by every cell of a column uses rows long.
    rnd = random.Random(7)
    words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(8000)]
    text = ''
    while len(text) < chars:
        text += rnd.choice(words) + ' '
    text = text[:chars]

    def cells(f):
        for _ in range(uses):
            f.write(b'<row><c t="s"><v>0</v></c></row>')
    xlsx_shared(path, f'count="{uses}" uniqueCount="1"',
                lambda f: f.write(f'<si><t>{text}</t></si>'.encode()), cells)


def ndjson_wide(path, n=10000):
    # n records, each one key of its own: the table's rows have n columns each.
    with open(path, 'w') as f:
        f.write(''.join(json.dumps({f'key{i:05d}': i % 100}, separators=(',', ':')) + '\n' for i in range(n)))


ZEROS = 1 << 30  # what the archives unpack to


def gz_zeros(path):
    with gzip.open(path, 'wb', compresslevel=9) as f:
        block = bytes(1 << 24)
        for _ in range(ZEROS // len(block)):
            f.write(block)


def zip_zeros(path):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open('zeros.bin', 'w', force_zip64=True) as f:
            block = bytes(1 << 24)
            for _ in range(ZEROS // len(block)):
                f.write(block)


def toml_text(text):
    def make(path):
        with open(path, 'w') as f:
            f.write(text)
    return make


def record(i):
    """The fields of one record: texts, numbers, a boolean, as a list of data holds them."""
    return [('id', i), ('name', f'Person {i}'), ('email', f'p{i}@example.org'), ('city', 'Lisbon' if i % 3 else 'Oslo'),
            ('score', f'{(i * 37) % 1000}.5'), ('active', 'true' if i % 2 else 'false')]


def records(write_one, head='', tail=''):
    """A text of about mb megabytes: head, then records written by write_one(i) until the size is reached."""
    def size(mb):
        def make(path):
            want = mb << 20
            with open(path, 'w') as f:
                f.write(head)
                n, i = len(head), 0
                while n < want:
                    t = write_one(i)
                    f.write(t)
                    n += len(t)
                    i += 1
                f.write(tail)
        return make
    return size


def yaml_one(i):
    return ''.join(f'{"- " if k == "id" else "  "}{k}: {v}\n' for k, v in record(i))


def toml_one(i):
    return '[[rows]]\n' + ''.join(f'{k} = {v if k not in ("name", "email", "city") else repr(v).replace(chr(39), chr(34))}\n'
                                   for k, v in record(i))


def xml_one(i):
    f = dict(record(i))
    return (f'<row id="{f["id"]}"><name>{f["name"]}</name><email>{f["email"]}</email><city>{f["city"]}</city>'
            f'<score>{f["score"]}</score><active>{f["active"]}</active></row>\n')


TREES = [(f'records{mb}.{ext}', make(mb), ['json']) for ext, make in
         (('yaml', records(yaml_one)), ('toml', records(toml_one)),
          ('xml', records(xml_one, '<?xml version="1.0" encoding="UTF-8"?>\n<rows>\n', '</rows>\n')))
         for mb in (1, 4, 16, 32)]


CASES = [
    ('claims.pdf', pdf_claims, ['txt']),
    ('strings.xlsx', xlsx_many_strings(10000, 8800), ['csv']),
    ('letters.xlsx', xlsx_many_strings(1, 2600000), ['csv']),
    ('long-string.xlsx', xlsx_long_string, ['csv']),
    ('wide.ndjson', ndjson_wide, ['html']),
    ('zeros.gz', gz_zeros, ['folder']),
    ('zeros.zip', zip_zeros, ['folder']),
    ('arrays257.toml', toml_text('a = ' + '[' * 257 + '1' + ']' * 257 + '\n'), ['json']),
    ('inline257.toml', toml_text('a = ' + '{ b = ' * 257 + '1' + ' }' * 257 + '\n'), ['json']),
    ('arrays1001.toml', toml_text('a = ' + '[' * 1001 + '1' + ']' * 1001 + '\n'), ['json']),
    ('inline1001.toml', toml_text('a = ' + '{ b = ' * 1001 + '1' + ' }' * 1001 + '\n'), ['json']),
    ('header1001.toml', toml_text('[' + '.'.join(['a'] * 1001) + ']\nx = 1\n'), ['json']),
    ('arrays1000.toml', toml_text('a = ' + '[' * 1000 + '1' + ']' * 1000 + '\n'), ['json']),
    ('header1000.toml', toml_text('[' + '.'.join(['a'] * 1000) + ']\nx = 1\n'), ['json']),
] + TREES


def per_text(name, size):
    """What a tree's peak is measured against: its text, in MB."""
    return size / (1 << 20) if name.startswith('records') else None


def main():
    run_cases(__doc__, CASES, 'mq-growth-', per_text)


if __name__ == '__main__':
    sys.exit(main())
