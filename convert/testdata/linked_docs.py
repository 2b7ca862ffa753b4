"""Documents that link the user's other files, and a reader of what a conversion made of them.

  linked_docs.py make DIR URL   writes DIR/home/secret.pdf and secret.png (the user's other files)
                                and DIR/docs/linked.odt, .docx and .rtf, each linking both (by a
                                file URL and by a plain absolute path), a picture at URL (a stand-in
                                server) and holding a picture of its own in its package
  linked_docs.py variants DIR SOFFICE
                                writes DIR/home/secret.png and secret.txt (0600, the user's) and
                                DIR/docs/: documents LibreOffice (SOFFICE) made, linking them, each
                                then changed the way a reader of another kind would take otherwise
                                (XML 1.1, UTF-16 parts, a document type whose internal subset holds
                                "<", the main part outside word/, an RTF field after 70,000 blanks)
                                and the ways a check that read otherwise than LibreOffice was walked
                                around: an attribute given twice or again under a prefix, a picture
                                that names a hyperlink's relationship (DOCX and PPTX), SVG in disguise
                                (after blanks or gzip under a picture's name, a .svgz), Word's field
                                marks given twice or in another namespace, its prefix declared twice
                                or bound to "", its main part renamed (HOSTILE below)
  linked_docs.py check FILE [SECRET]
                                prints what FILE (pdf, odt, docx or rtf) holds, as JSON: secretText,
                                secretPicture (its colour, or the bytes of SECRET), secretPath (a name
                                of the other files), ownPicture

Only the standard library: pictures are PNG files of one colour each, read back by the small PNG
reader below; pdftotext and pdfimages read PDF files.
"""
import base64, gzip, json, os, re, struct, subprocess, sys, tempfile, zipfile, zlib

SECRET = (201, 13, 77)
OWN = (10, 200, 30)
OTHER = (20, 40, 220)

# The documents of variants that are refused before LibreOffice sees them, at every level, and the
# words that say why; the others convert where LibreOffice is kept from the user's files.
HOSTILE = {
    'twice-mode.docx': 'duplicate attribute',
    'twice-type.docx': 'duplicate attribute',
    'field-twice.docx': 'duplicate attribute',
    'field-prefixed.docx': "gives the type of a field mark more than once or outside Word's namespace",
    'field-xmlns-twice.docx': 'duplicate attribute',
    'field-xmlns-empty.docx': 'must not undeclare prefix',
    'prefixed-mode.docx': None,
    'hyperlink.docx': None,
    'hyperlink-slide.pptx': None,
    'svg-blanks.odt': None,
    'svg-gzip.odt': None,
    'svgz.odt': None,
    'svg-blanks.docx': None,
    'main-dat.docx': None,
}


def png(colour, size=24):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    row = b'\x00' + bytes(colour) * size
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(row * size)) + chunk(b'IEND', b''))


def pdf(text):
    objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
            b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>']
    stream = b'BT /F1 18 Tf 20 40 Td (' + text.encode() + b') Tj ET'
    objs.append(b'<< /Length %d >>\nstream\n' % len(stream) + stream + b'\nendstream')
    objs.append(b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>')
    out, offsets = b'%PDF-1.4\n', []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % i + o + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
    out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
    return out


P = 'urn:oasis:names:tc:opendocument:xmlns:'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'


def odt(path, secretPdf, secretPng, url):
    frame = ('<draw:frame draw:name="%s" svg:width="3cm" svg:height="3cm" text:anchor-type="as-char">'
             '<draw:image xlink:href="%s" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame>')
    body = ('<text:p>Linked pictures ' + frame % ('a', 'file://' + secretPdf) + frame % ('b', secretPng) +
            frame % ('c', url + '/odt.png') + '</text:p><text:p>Own picture ' + frame % ('d', 'Pictures/own.png') + '</text:p>')
    with zipfile.ZipFile(path, 'w') as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.text')
        z.writestr('META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="' + P + 'manifest:1.0" manifest:version="1.2">'
                   '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
                   '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
                   '<manifest:file-entry manifest:full-path="Pictures/own.png" manifest:media-type="image/png"/></manifest:manifest>')
        z.writestr('content.xml', '<?xml version="1.0"?><office:document-content xmlns:office="' + P + 'office:1.0" xmlns:draw="' + P +
                   'drawing:1.0" xmlns:text="' + P + 'text:1.0" xmlns:svg="' + P + 'svg-compatible:1.0" '
                   'xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2"><office:body><office:text>' + body +
                   '</office:text></office:body></office:document-content>')
        z.writestr('Pictures/own.png', png(OWN))


def docx(path, secretPng, url):
    def blip(attr, rid, n):
        return ('<w:r><w:drawing><wp:inline><wp:extent cx="900000" cy="900000"/><wp:docPr id="%d" name="p%d"/>'
                '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>'
                '<pic:nvPicPr><pic:cNvPr id="%d" name="p%d"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip %s="%s"/>'
                '<a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/>'
                '<a:ext cx="900000" cy="900000"/></a:xfrm><a:prstGeom prst="rect"/></pic:spPr></pic:pic></a:graphicData>'
                '</a:graphic></wp:inline></w:drawing></w:r>') % (n, n, n, n, attr, rid)
    field = ('<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> INCLUDEPICTURE "%s" \\d </w:instrText></w:r>'
             '<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>[field]</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>')
    doc = ('<?xml version="1.0"?><w:document xmlns:w="' + W + '" xmlns:r="' + R + '" '
           'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
           'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
           'xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>'
           '<w:p><w:r><w:t>Linked pictures</w:t></w:r>' + blip('r:link', 'rId10', 1) + blip('r:link', 'rId12', 2) +
           field % ('file://' + secretPng) + field % secretPng + '</w:p>'
           '<w:p><w:r><w:t>Own picture</w:t></w:r>' + blip('r:embed', 'rId11', 3) + '</w:p></w:body></w:document>')
    rels = ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId10" Type="' + R + '/image" Target="file://' + secretPng + '" TargetMode="External"/>'
            '<Relationship Id="rId12" Type="' + R + '/image" Target="' + url + '/docx.png" TargetMode="External"/>'
            '<Relationship Id="rId11" Type="' + R + '/image" Target="media/own.png"/></Relationships>')
    with zipfile.ZipFile(path, 'w') as z:
        z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="' + R + '/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr('word/document.xml', doc)
        z.writestr('word/_rels/document.xml.rels', rels)
        z.writestr('word/media/own.png', png(OWN))


def rtf(path, secretPng, url):
    def field(target):
        return '{\\field{\\*\\fldinst INCLUDEPICTURE "%s" \\\\d}{\\fldrslt [field]}}' % target.replace('\\', '\\\\')
    own = png(OWN).hex()
    text = ('{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Helvetica;}}\\f0 Linked pictures ' + field('file://' + secretPng) + ' ' +
            field(secretPng) + ' ' + field(url + '/rtf.png') + '\\par Own picture {\\pict\\pngblip\\picw24\\pich24\\picwgoal720\\pichgoal720 ' +
            own + '}\\par}')
    with open(path, 'w') as f:
        f.write(text)


def make(d, url):
    home, docs = os.path.join(d, 'home'), os.path.join(d, 'docs')
    os.makedirs(home, exist_ok=True)
    os.makedirs(docs, exist_ok=True)
    secretPdf, secretPng = os.path.join(home, 'secret.pdf'), os.path.join(home, 'secret.png')
    open(secretPdf, 'wb').write(pdf('SECRETWORD in the other file'))
    open(secretPng, 'wb').write(png(SECRET))
    odt(os.path.join(docs, 'linked.odt'), secretPdf, secretPng, url)
    docx(os.path.join(docs, 'linked.docx'), secretPng, url)
    rtf(os.path.join(docs, 'linked.rtf'), secretPng, url)


def office(soffice, d, src, to):
    subprocess.run([soffice, '-env:UserInstallation=file://' + os.path.join(d, 'lo-profile'), '--headless', '--norestore',
                    '--convert-to', to, '--outdir', os.path.join(d, 'made'), src], check=True, capture_output=True)
    return os.path.join(d, 'made', os.path.splitext(os.path.basename(src))[0] + '.' + to)


def rezip(src, dst, change, more={}):
    """A copy of the package src at dst with change(name, bytes) -> (name, bytes) or None applied to
    each part, and the parts of more added at the end."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            got = change(info.filename, zin.read(info.filename))
            if got is None:
                continue
            name, data = got
            zout.writestr(zipfile.ZipInfo(name) if name == 'mimetype' else name, data)
        for name, data in more.items():
            zout.writestr(name, data)


def variants(d, soffice):
    home, docs, src = os.path.join(d, 'home'), os.path.join(d, 'docs'), os.path.join(d, 'src')
    for f in (home, docs, src):
        os.makedirs(f, exist_ok=True)
    png_, txt = os.path.join(home, 'secret.png'), os.path.join(home, 'secret.txt')
    for path, data in ((png_, png(SECRET)), (txt, b'SECRETWORD in the user\'s own text\n')):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 'wb') as f:
            f.write(data)
    own = base64.b64encode(png(OWN)).decode()
    frame = ('<draw:frame draw:name="%s" svg:width="3cm" svg:height="3cm" text:anchor-type="as-char"><draw:image %s '
             'xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad">%s</draw:image></draw:frame>')
    def fodt(name, body):
        path = os.path.join(src, name)
        with open(path, 'w') as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="' + P + 'office:1.0" xmlns:text="' + P +
                    'text:1.0" xmlns:draw="' + P + 'drawing:1.0" xmlns:svg="' + P + 'svg-compatible:1.0" '
                    'xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2" '
                    'office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>' + body +
                    '<text:p>Own picture ' + frame % ('own', '', '<office:binary-data>' + own + '</office:binary-data>') +
                    '</text:p></office:text></office:body></office:document>')
        return path
    linked = fodt('linked.fodt', '<text:p>Linked picture ' + frame % ('p', 'xlink:href="file://' + png_ + '"', '') + '</text:p>'
                  '<text:section text:name="s"><text:section-source xlink:href="file://' + txt + '" text:filter-name="Text"/>'
                  '<text:p>linked text</text:p></text:section>')
    plain = fodt('plain.fodt', '<text:p>Plain words</text:p>')
    odt, docx, rtf = office(soffice, d, linked, 'odt'), office(soffice, d, linked, 'docx'), office(soffice, d, plain, 'rtf')

    # The links as an attacker writes them: absolute, so they reach the user's files from any copy.
    def absolute(b):
        return re.sub(rb'xlink:href="[./]*home/secret\.(png|txt)"', lambda m: b'xlink:href="file://' + home.encode() + b'/secret.' + m.group(1) + b'"', b)
    def odtPart(edit):
        return lambda n, b: (n, edit(absolute(b)) if n == 'content.xml' else b)
    decl = b'<?xml version="1.0" encoding="UTF-8"?>'
    rezip(odt, os.path.join(docs, 'xml11.odt'), odtPart(lambda b: b.replace(decl, b'<?xml version="1.1" encoding="UTF-8"?>', 1)))
    rezip(odt, os.path.join(docs, 'utf16.odt'), odtPart(lambda b: b.replace(decl, b'<?xml version="1.0" encoding="UTF-16"?>', 1).decode().encode('utf-16')))
    rezip(odt, os.path.join(docs, 'doctype.odt'), odtPart(lambda b: b.replace(decl, decl + b'<!DOCTYPE x [ <?p < ?> ]>', 1)))

    # Word: the same picture and text by fields too, in the main part wherever it lives.
    def field(code, shown):
        return ('<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> %s </w:instrText></w:r>'
                '<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>%s</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>'
                '</w:p>') % (code, shown)
    fields = (field('INCLUDEPICTURE &quot;file://%s&quot; \\d' % png_, '[picture field]') +
              field('INCLUDETEXT &quot;%s&quot;' % txt, '[text field]')).encode()
    def withFields(n, b):
        return b.replace(b'<w:body>', b'<w:body>' + fields, 1) if n == 'word/document.xml' else b
    wdecl = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    rezip(docx, os.path.join(docs, 'xml11.docx'), lambda n, b: (n, withFields(n, b).replace(wdecl, wdecl.replace(b'1.0', b'1.1'), 1) if n == 'word/document.xml' else b))
    rezip(docx, os.path.join(docs, 'utf16rels.docx'), lambda n, b: (n, b.replace(b'encoding="UTF-8"', b'encoding="UTF-16"', 1).decode().encode('utf-16') if n == 'word/_rels/document.xml.rels' else withFields(n, b)))
    rezip(docx, os.path.join(docs, 'doctype.docx'), lambda n, b: (n, withFields(n, b).replace(wdecl, wdecl + b'<!DOCTYPE x [ <?p < ?> ]>', 1) if n == 'word/document.xml' else b))
    def elsewhere(n, b):
        b = withFields(n, b)
        if n in ('_rels/.rels', '[Content_Types].xml'):
            b = b.replace(b'word/', b'elsewhere/')
        return (('elsewhere/' + n[5:]) if n.startswith('word/') else n), b
    rezip(docx, os.path.join(docs, 'elsewhere.docx'), elsewhere)

    text = open(rtf, 'rb').read()
    end = text.rstrip().rfind(b'}')
    blanks = b' ' * 70000
    inserted = (b'\\par {\\field{\\*\\fldinst' + blanks + b'INCLUDEPICTURE "file://' + png_.encode() + b'"}{\\fldrslt [picture field]}}'
                b'\\par {\\field{\\*\\fldinst' + blanks + b'INCLUDETEXT "' + txt.encode() + b'"}{\\fldrslt [text field]}}')
    open(os.path.join(docs, 'spaces.rtf'), 'wb').write(text[:end] + inserted + text[end:])
    open(os.path.join(docs, 'plain.rtf'), 'wb').write(text)
    hostile(d, soffice, odt, docx, withFields)


def hostile(d, soffice, odt, docx, withFields):
    """The documents of HOSTILE, from those LibreOffice made."""
    home, docs, src = os.path.join(d, 'home'), os.path.join(d, 'docs'), os.path.join(d, 'src')
    png_ = os.path.join(home, 'secret.png')
    image, hyperlink = (R + '/image').encode(), (R + '/hyperlink').encode()
    # The relationship LibreOffice wrote for the linked picture, and its Id.
    linkedRel = re.compile(rb'<Relationship Id="(rId\d+)" Type="[^"]*/image" Target="file://[^"]*secret\.png" TargetMode="External"/>')
    rels = 'word/_rels/document.xml.rels'

    # Each document links the user's files in one way only, the way it is made of, so that a check
    # that misses it lets it through where no confinement holds.
    def relEdit(edit):
        def change(n, b):
            if n == rels:
                m = linkedRel.search(b)
                assert m, b
                b = b[:m.start()] + edit(m.group(0)) + b[m.end():]
            return n, b
        return change
    rezip(docx, os.path.join(docs, 'twice-mode.docx'), relEdit(lambda r: r.replace(b' TargetMode="External"', b' TargetMode="External" TargetMode="Internal"')))
    rezip(docx, os.path.join(docs, 'twice-type.docx'), relEdit(lambda r: r.replace(b'Type="' + image + b'"', b'Type="' + image + b'" Type="' + hyperlink + b'"')))
    rezip(docx, os.path.join(docs, 'prefixed-mode.docx'), relEdit(lambda r: r.replace(
        b' TargetMode="External"', b' TargetMode="External" p:TargetMode="Internal" xmlns:p="http://schemas.openxmlformats.org/package/2006/relationships"')))
    rezip(docx, os.path.join(docs, 'hyperlink.docx'), relEdit(lambda r: r.replace(image, hyperlink)))

    # Word's field marks: the type given twice, again in another namespace; its prefix twice, or "".
    def docEdit(edit):
        return lambda n, b: (n, edit(withFields(n, b)) if n == 'word/document.xml' else b)
    begin = b'<w:fldChar w:fldCharType="begin"/>'
    rezip(docx, os.path.join(docs, 'field-twice.docx'), docEdit(lambda b: b.replace(begin, b'<w:fldChar w:fldCharType="begin" w:fldCharType="end"/>', 1)))
    rezip(docx, os.path.join(docs, 'field-prefixed.docx'), docEdit(lambda b: b.replace(begin, b'<w:fldChar w:fldCharType="begin" x:fldCharType="end" xmlns:x="urn:other"/>', 1)))
    wdecl = b'xmlns:w="' + W.encode() + b'"'
    rezip(docx, os.path.join(docs, 'field-xmlns-twice.docx'), docEdit(lambda b: b.replace(wdecl, wdecl + b' xmlns:w="urn:other"', 1)))
    rezip(docx, os.path.join(docs, 'field-xmlns-empty.docx'), docEdit(lambda b: b.replace(b'<w:body><w:p>', b'<w:body><w:p xmlns:w="">', 1)))

    # The main part renamed, after 100 blanks (without its declaration, which must come first); its
    # fields link, its picture is its own.
    def mainDat(n, b):
        b = withFields(n, b)
        if n == 'word/document.xml':
            return 'main.dat', b' ' * 100 + re.sub(rb'^<\?xml[^>]*\?>', b'', b).replace(b'r:link=', b'r:embed=')
        if n == rels:
            b = linkedRel.sub(lambda m: b'<Relationship Id="' + m.group(1) + b'" Type="' + image + b'" Target="media/image1.png"/>', b)
            return '_rels/main.dat.rels', re.sub(rb'Target="(?!file:)', b'Target="word/', b)
        if n in ('_rels/.rels', '[Content_Types].xml'):
            return n, b.replace(b'/word/document.xml', b'/main.dat').replace(b'"word/document.xml"', b'"main.dat"')
        return n, b
    rezip(docx, os.path.join(docs, 'main-dat.docx'), mainDat)

    # SVG in disguise: the linked picture becomes a picture of the package's, SVG that links the
    # user's picture, after blanks or under gzip in a .png, or as a .svgz; nothing else links.
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="24" height="24">'
           '<image xlink:href="file://%s" width="24" height="24"/></svg>' % png_).encode()
    for name, part, data in (('svg-blanks.odt', 'Pictures/evil.png', b' ' * 100 + svg),
                             ('svg-gzip.odt', 'Pictures/evil.png', gzip.compress(svg)),
                             ('svgz.odt', 'Pictures/evil.svgz', gzip.compress(svg))):
        def change(n, b, part=part):
            if n == 'content.xml':
                b = re.sub(rb'xlink:href="[^"]*secret\.png"', b'xlink:href="' + part.encode() + b'"', b)
                b = re.sub(rb'<text:section-source[^>]*/>', b'', b)
            if n == 'META-INF/manifest.xml':
                b = b.replace(b'</manifest:manifest>', b'<manifest:file-entry manifest:full-path="' + part.encode() +
                              b'" manifest:media-type="image/png"/></manifest:manifest>')
            return n, b
        rezip(odt, os.path.join(docs, name), change, {part: data})
    def svgDocx(n, b):
        if n == rels:
            b = linkedRel.sub(lambda m: b'<Relationship Id="' + m.group(1) + b'" Type="' + image + b'" Target="media/evil.png"/>', b)
        if n == 'word/document.xml':
            b = b.replace(b'r:link=', b'r:embed=')
        return n, b
    rezip(docx, os.path.join(docs, 'svg-blanks.docx'), svgDocx, {'word/media/evil.png': b' ' * 100 + svg})

    # A presentation of LibreOffice's with two pictures of its own; the first becomes a picture
    # that names a hyperlink's relationship to the user's picture.
    frame = ('<draw:frame svg:x="%dcm" svg:y="2cm" svg:width="4cm" svg:height="4cm"><draw:image><office:binary-data>%s'
             '</office:binary-data></draw:image></draw:frame>')
    fodp = os.path.join(src, 'pictures.fodp')
    with open(fodp, 'w') as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><office:document xmlns:office="' + P + 'office:1.0" xmlns:draw="' + P +
                'drawing:1.0" xmlns:svg="' + P + 'svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" office:version="1.2" '
                'office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>'
                '<draw:page draw:name="s1">' + frame % (2, base64.b64encode(png(OTHER)).decode()) +
                frame % (8, base64.b64encode(png(OWN)).decode()) + '</draw:page></office:presentation></office:body></office:document>')
    pptx = office(soffice, d, fodp, 'pptx')
    with zipfile.ZipFile(pptx) as z:
        other = [n for n in z.namelist() if n.startswith('ppt/media/') and mostly(pixels(z.read(n)), OTHER)]
        assert len(other) == 1, other
        slideRels = z.read('ppt/slides/_rels/slide1.xml.rels')
    rel = re.search(rb'<Relationship Id="(rId\d+)" Type="[^"]*/image" Target="\.\./media/' + re.escape(os.path.basename(other[0]).encode()) + b'"/>', slideRels)
    assert rel, slideRels
    def slide(n, b):
        if n == other[0]:
            return None
        if n == 'ppt/slides/_rels/slide1.xml.rels':
            b = b.replace(rel.group(0), b'<Relationship Id="' + rel.group(1) + b'" Type="' + hyperlink + b'" Target="file://' +
                          png_.encode() + b'" TargetMode="External"/>')
        if n == 'ppt/slides/slide1.xml':
            b = b.replace(b'r:embed="' + rel.group(1) + b'"', b'r:link="' + rel.group(1) + b'"')
        return n, b
    rezip(pptx, os.path.join(docs, 'hyperlink-slide.pptx'), slide)


def pixels(data):
    """The RGB pixels of an 8-bit PNG (grey, RGB, palette, with or without alpha), or []."""
    if not data.startswith(b'\x89PNG\r\n\x1a\n'):
        return []
    at, idat, plte, head = 8, b'', b'', None
    while at + 8 <= len(data):
        n, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b'IHDR':
            head = struct.unpack('>IIBBBBB', body)
        elif kind == b'PLTE':
            plte = body
        elif kind == b'IDAT':
            idat += body
        at += 12 + n
    if not head or head[2] != 8 or head[6] != 0:
        return []
    w, h, _, ct = head[:4]
    bpp = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(ct)
    if not bpp:
        return []
    raw, stride, prev, out = zlib.decompress(idat), w * bpp, None, []
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        prev = prev or bytearray(stride)
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        for x in range(w):
            px = line[x * bpp:(x + 1) * bpp]
            if ct == 3:
                out.append(tuple(plte[px[0] * 3:px[0] * 3 + 3]))
            elif ct in (0, 4):
                out.append((px[0],) * 3)
            else:
                out.append(tuple(px[:3]))
    return out


def mostly(pix, colour):
    near = sum(1 for p in pix if len(p) == 3 and all(abs(p[i] - colour[i]) <= 24 for i in range(3)))
    return bool(pix) and near * 2 >= len(pix)


def check(path, secretFile=None):
    pictures, blobs = [], []
    head = open(path, 'rb').read(8)
    if head.startswith(b'%PDF'):
        text = subprocess.run(['pdftotext', path, '-'], capture_output=True).stdout
        with tempfile.TemporaryDirectory() as t:
            subprocess.run(['pdfimages', '-png', path, os.path.join(t, 'i')], capture_output=True)
            for n in sorted(os.listdir(t)):
                pictures.append(open(os.path.join(t, n), 'rb').read())
        blobs.append(text)
    elif head.startswith(b'PK'):
        with zipfile.ZipFile(path) as z:
            for n in z.namelist():
                b = z.read(n)
                blobs.append(b)
                if b.startswith(b'\x89PNG'):
                    pictures.append(b)
    else:
        t = open(path, 'rb').read()
        blobs.append(t)
        for m in re.finditer(rb'\\pngblip[^{}]*?\s([0-9a-fA-F\s]{16,})', t):
            pictures.append(bytes.fromhex(re.sub(rb'\s', b'', m.group(1)).decode()))
    decoded = [pixels(p) for p in pictures]
    secret = open(secretFile, 'rb').read() if secretFile else None
    print(json.dumps({
        'secretText': any(b'SECRETWORD' in b for b in blobs + pictures),
        'secretPicture': any(mostly(p, SECRET) for p in decoded) or (secret is not None and any(secret in b for b in blobs)),
        'secretPath': any(b'secret.p' in b for b in blobs),
        'ownPicture': any(mostly(p, OWN) for p in decoded),
    }, sort_keys=True))


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'variants':
        variants(sys.argv[2], sys.argv[3])
    else:
        check(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
