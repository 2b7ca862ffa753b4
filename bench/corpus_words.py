#!/usr/bin/python3
"""Words kept, in order, by the program on the public test files of other projects
(../shared/corpora, whose README names the files and the references): every file to md and txt,
sheets also to csv, each run a whole process (the bridge harness running the Convert screen's job),
compared with what the README's reference reads in the same file.

  corpus_words.py KXCALL [KXCALL ...] [--corpora DIR] [--refs DIR] [--only NAME,...]
                  [--jobs N] [--timeout SECONDS] [--tsv FILE] [--files PATTERN]

A file's words are its runs of letters, case folded (Markdown's marks, a table's bars, numbers and
the punctuation of list labels are not words; a label's own letters are). A target
keeps the share of the reference's words that a shortest edit script (GNU diff over one word a
line) leaves in place, in order. A file is right ("ok matching") when every target keeps at least
95 %; "refused" when any target failed (its words are shown). The table gives, per corpus, the
files, those right, those refused, the share of right files per target, and whether any run crashed,
hung past the timeout (60 s) or peaked past 1 GiB. With several builds each gets its columns, the
first taken as "before"; --tsv writes every file's verdict per build (as documents-now.tsv).

The references, as the README names them (made once and kept in --refs, by default
~/.cache/marrowquill-corpus-refs):
  documents (docx, odt, rtf, epub, pptx)  pandoc -t plain; where pandoc fails, LibreOffice's text
                                          export (Writer); a presentation, which LibreOffice cannot
                                          write as text, is printed to PDF by LibreOffice and read
                                          by pdftotext (pandoc here reads no pptx)
  xlsx                                    openpyxl's cell values (data_only): for md every sheet,
                                          for txt and csv the first that holds a value
  ods                                     LibreOffice's csv export (the first sheet)
  pdf                                     pdftotext
A file whose reference fails or reads no words is judged by ours alone: a refusal is counted as
refused, an output as "ok, no reference" (not right).
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

CORPORA = [
    # name, folders below files/, extensions, targets
    ('pandoc test files', ['pandoc'], ('docx', 'odt', 'rtf', 'epub', 'pptx'), ('md', 'txt')),
    ('POI documents and slides', ['poi/test-data/document', 'poi/test-data/slideshow'], ('docx', 'pptx'),
     ('md', 'txt')),
    ('POI sheets', ['poi/test-data/spreadsheet'], ('xlsx', 'ods'), ('md', 'txt', 'csv')),
    ('pdf.js PDFs', ['pdfjs/test/pdfs'], ('pdf',), ('md', 'txt')),
]
KEEP = 0.95
PEAK_KB = 1 << 20  # 1 GiB

WORD = re.compile(r'[^\W\d_]+')
DATA_URI = re.compile(r'data:[^\s)"\'>]*')


def words(text):
    # Pictures carried as data URIs are bytes, not words.
    return WORD.findall(DATA_URI.sub(' ', text).casefold())


def kept(ref, ours, tmp):
    """The share of ref's words that ours keeps in order, and of ours found in ref: the longest
    common subsequence, from the lines a shortest diff deletes and inserts."""
    if not ref:
        return 1.0, 1.0 if not ours else 0.0
    if not ours:
        return 0.0, 1.0
    a, b = f'{tmp}.a', f'{tmp}.b'
    with open(a, 'w') as f:
        f.write('\n'.join(ref) + '\n')
    with open(b, 'w') as f:
        f.write('\n'.join(ours) + '\n')
    out = None
    for minimal in (['--minimal'], []):
        try:
            p = subprocess.run(['diff', *minimal, a, b], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               timeout=120)
            out = p.stdout
            break
        except subprocess.TimeoutExpired:
            continue
    os.remove(a)
    os.remove(b)
    if out is None:
        return 0.0, 0.0
    gone = added = 0
    for line in out.split(b'\n'):
        if line.startswith(b'< '):
            gone += 1
        elif line.startswith(b'> '):
            added += 1
    common = len(ref) - gone
    return common / len(ref), common / len(ours)


# ---- References ----

def run(cmd, timeout=120, **kw):
    try:
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        return None


def soffice(files, target, outdir, profile):
    """LibreOffice converts the files (one process for all of them); the files it wrote."""
    os.makedirs(outdir, exist_ok=True)
    cmd = ['soffice', f'-env:UserInstallation=file://{profile}', '--headless', '--norestore',
           '--convert-to', target, '--outdir', outdir] + files
    run(cmd, timeout=60 + 30 * len(files))
    return set(os.listdir(outdir))


SHEET_REF = r'''
import datetime, json, sys, warnings
warnings.simplefilter('ignore')
import openpyxl
def cell(v):
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    # A date and time as a sheet shows it: the "T" of Python's own form is no word of the sheet.
    if isinstance(v, datetime.datetime):
        return v.isoformat(sep=' ')
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    return str(v)
wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)
sheets = []
for ws in wb.worksheets:
    rows = []
    for row in ws.iter_rows(values_only=True):
        rows.append(' '.join(cell(v) for v in row if v is not None))
    sheets.append([ws.title, rows])
json.dump(sheets, sys.stdout)
'''


class Refs:
    """Each file's reference text per target, made once and kept on disk."""

    def __init__(self, root, corpora, jobs):
        self.root, self.corpora, self.jobs = root, corpora, jobs
        os.makedirs(root, exist_ok=True)

    def path(self, rel):
        return os.path.join(self.root, rel + '.ref.json')

    def get(self, rel):
        try:
            with open(self.path(rel)) as f:
                return json.load(f)
        except OSError:
            return None

    def put(self, rel, ref):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p + '.part', 'w') as f:
            json.dump(ref, f)
        os.replace(p + '.part', p)

    def make(self, files):
        """files: [(rel, ext, targets)]; makes the references still missing."""
        todo = [(rel, ext, t) for rel, ext, t in files if self.get(rel) is None]
        if not todo:
            return
        print(f'making {len(todo)} references in {self.root}', file=sys.stderr, flush=True)
        office_docs, office_decks, office_sheets = [], [], []
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            futs = {pool.submit(self.first, rel, ext): (rel, ext) for rel, ext, _ in todo}
            for fut in concurrent.futures.as_completed(futs):
                rel, ext = futs[fut]
                ref = fut.result()
                if ref is not None:
                    self.put(rel, ref)
                elif ext == 'pptx':
                    office_decks.append(rel)
                elif ext == 'ods':
                    office_sheets.append(rel)
                else:
                    office_docs.append(rel)
        self.office(office_docs, 'txt:Text (encoded):UTF8', 'txt', 'LibreOffice text export')
        self.office(office_decks, 'pdf', 'pdf', 'LibreOffice PDF, pdftotext')
        self.office(office_sheets, 'csv', 'csv', 'LibreOffice csv export')

    def first(self, rel, ext):
        """The reference that needs no LibreOffice, or None when LibreOffice is to be asked."""
        path = os.path.join(self.corpora, rel)
        if ext == 'pdf':
            p = run(['pdftotext', '-enc', 'UTF-8', path, '-'])
            ok = p is not None and p.returncode == 0
            return {'by': 'pdftotext', 'ok': ok, 'text': p.stdout.decode('utf-8', 'replace') if ok else '',
                    'why': '' if ok else 'pdftotext failed'}
        if ext == 'xlsx':
            p = run(['/usr/bin/python3', '-c', SHEET_REF, path])
            if p is None or p.returncode != 0:
                why = (p.stderr.decode('utf-8', 'replace').strip().splitlines() or ['?'])[-1] if p else 'timeout'
                return {'by': 'openpyxl', 'ok': False, 'why': why}
            sheets = json.loads(p.stdout)
            # The first sheet that holds a value (an empty one is no table to convert).
            first = next(('\n'.join(rows) for _, rows in sheets if any(rows)), '')
            every = '\n'.join('\n'.join(rows) for _, rows in sheets)
            return {'by': 'openpyxl', 'ok': True, 'per': {'md': every, 'txt': first, 'csv': first}}
        if ext == 'ods':
            return None
        p = run(['pandoc', '-t', 'plain', '--wrap=none', path])
        if p is not None and p.returncode == 0:
            return {'by': 'pandoc', 'ok': True, 'text': p.stdout.decode('utf-8', 'replace')}
        return None

    def office(self, rels, target, ext, by):
        """Small batches, --jobs LibreOffice processes at once (each with a profile of its own): one
        file that hangs LibreOffice holds up only its own batch."""
        if not rels:
            return
        batches = [rels[i:i + 4] for i in range(0, len(rels), 4)]

        def worker(mine):
            profile = tempfile.mkdtemp(prefix='mq-corpus-lo-')
            try:
                for batch in mine:
                    self.officeBatch(batch, target, ext, by, profile)
            finally:
                shutil.rmtree(profile, ignore_errors=True)

        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            for f in [pool.submit(worker, batches[k::self.jobs]) for k in range(self.jobs)]:
                f.result()

    def officeBatch(self, batch, target, ext, by, profile):
        """One LibreOffice process for the batch; a file it left unconverted is tried again alone."""
        out = tempfile.mkdtemp(prefix='mq-corpus-lo-out-')
        try:
            # Each file under a stem of its own: LibreOffice names its outputs by the stem.
            staged = []
            for n, rel in enumerate(batch):
                s = os.path.join(out, f'f{n}.' + rel.rsplit('.', 1)[-1])
                os.symlink(os.path.join(self.corpora, rel), s)
                staged.append(s)
            soffice(staged, target, os.path.join(out, 'out'), profile)
            again = []
            for n, rel in enumerate(batch):
                got = os.path.join(out, 'out', f'f{n}.{ext}')
                text = None
                if os.path.exists(got):
                    if ext == 'pdf':
                        p = run(['pdftotext', '-enc', 'UTF-8', got, '-'])
                        text = p.stdout.decode('utf-8', 'replace') if p and p.returncode == 0 else None
                    else:
                        with open(got, encoding='utf-8', errors='replace') as f:
                            text = f.read()
                if text is not None:
                    self.put(rel, {'by': by, 'ok': True, 'text': text})
                elif len(batch) > 1:
                    again.append(rel)
                else:
                    self.put(rel, {'by': by, 'ok': False, 'why': 'pandoc and LibreOffice both fail'})
            for rel in again:
                self.officeBatch([rel], target, ext, by, profile)
        finally:
            shutil.rmtree(out, ignore_errors=True)


# ---- Our side ----

def ours(kxcall, path, to, work, timeout, home):
    """One conversion as the Convert screen runs it: (ok, text or the refusal's words, trouble)."""
    outdir = os.path.join(work, 'out')
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    req = json.dumps({'files': [path], 'to': to, 'outDir': outdir, 'opts': {}})
    env = dict(os.environ)
    for v in ('XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME', 'XDG_RUNTIME_DIR'):
        env[v] = os.path.join(home, v)
        os.makedirs(env[v], mode=0o700, exist_ok=True)
    tfile = os.path.join(work, 'time')
    cmd = ['/usr/bin/time', '-f', '%M', '-o', tfile, 'timeout', '-k', '5', str(timeout), kxcall, '--wait',
           str(timeout), 'kxConvStart', req]
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    secs = time.monotonic() - t0
    trouble = ''
    try:
        with open(tfile) as f:
            peak = int(f.read().strip().splitlines()[-1])
    except (OSError, ValueError, IndexError):
        peak = 0
    if p.returncode in (124, 137) or secs > timeout:
        trouble = f'ran past {timeout} s'
    elif p.returncode < 0 or p.returncode > 128:
        trouble = f'crashed ({p.returncode})'
    elif peak > PEAK_KB:
        trouble = f'peaked at {peak // 1024} MB'
    result = None
    for line in (p.stdout + p.stderr).decode('utf-8', 'replace').splitlines():
        if '"done":true' in line:
            try:
                result = json.loads(line[line.index('({') + 1:line.rindex(')')])['results'][0]
            except (ValueError, KeyError, IndexError):
                pass
    if result is None:
        return False, trouble or f'no result (exit {p.returncode})', trouble
    if not result.get('ok'):
        return False, result.get('error', '?'), trouble
    text = ''
    for root, _, files in os.walk(outdir):
        for name in sorted(files):
            with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                text += f.read()
    return True, text, trouble


def judge(rel, ext, targets, ref, outs, tmp):
    """The verdict of one file and its figures, as documents-now.tsv writes them."""
    refused = [(t, o[1]) for t, o in outs.items() if not o[0]]
    if refused:
        agrees = not ref or not ref.get('ok') or not any(
            words(ref['per'][t] if 'per' in ref else ref['text']) for t in targets)
        return ('refused (reference fails too)' if agrees else 'refused'), refused[0][1]
    if not ref or not ref.get('ok'):
        return 'ok, no reference', (ref or {}).get('why', 'no reference')
    figs, right = [], True
    for t in targets:
        text = ref['per'][t] if 'per' in ref else ref['text']
        r, p = kept(words(text), words(outs[t][1]), tmp)
        figs.append(f'{t} r{r:.2f} p{p:.2f}')
        right = right and r >= KEEP
    return ('ok matching' if right else 'ok, text lost/wrong'), ' '.join(figs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('kxcall', nargs='+')
    here = os.path.dirname(os.path.abspath(__file__))
    # ../shared/corpora beside the clone (or beside the folder of work trees it is one of).
    up = [os.path.join(here, *['..'] * n, 'shared/corpora/files') for n in (2, 3)]
    ap.add_argument('--corpora', default=os.path.normpath(next((u for u in up if os.path.isdir(u)), up[0])))
    ap.add_argument('--refs', default=os.path.expanduser('~/.cache/marrowquill-corpus-refs'))
    ap.add_argument('--only', type=lambda v: v.split(','), help='corpora by the start of their name')
    ap.add_argument('--files', help='only files whose path (below the corpora) holds this text')
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--timeout', type=int, default=60)
    ap.add_argument('--tsv')
    a = ap.parse_args()
    if not os.path.isdir(a.corpora):
        sys.exit(f'no corpora at {a.corpora} (--corpora)')

    chosen = []
    for name, folders, exts, targets in CORPORA:
        if a.only and not any(name.lower().startswith(o.lower()) for o in a.only):
            continue
        files = []
        for folder in folders:
            for root, _, names in os.walk(os.path.join(a.corpora, folder)):
                for n in names:
                    ext = n.rsplit('.', 1)[-1].lower() if '.' in n else ''
                    rel = os.path.relpath(os.path.join(root, n), a.corpora)
                    if ext in exts and (not a.files or a.files in rel):
                        files.append((rel, ext, targets))
        files.sort()
        chosen.append((name, files))

    refs = Refs(a.refs, a.corpora, a.jobs)
    refs.make([f for _, files in chosen for f in files])

    work = tempfile.mkdtemp(prefix='mq-corpus-')
    verdicts = {}  # (build, rel) -> (verdict, figures, trouble)
    try:
        for b, kx in enumerate(a.kxcall):
            jobs = [(rel, ext, targets) for _, files in chosen for rel, ext, targets in files]

            def one(job, slot):
                rel, ext, targets = job
                d = os.path.join(work, f'w{slot}')
                os.makedirs(d, exist_ok=True)
                outs, trouble = {}, []
                for t in targets:
                    ok, text, tr = ours(kx, os.path.join(a.corpora, rel), t, d, a.timeout, os.path.join(d, 'home'))
                    outs[t] = (ok, text)
                    if tr:
                        trouble.append(f'{t}: {tr}')
                v, figs = judge(rel, ext, targets, refs.get(rel), outs, os.path.join(d, 'cmp'))
                return rel, v, figs, '; '.join(trouble)

            done = 0
            with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
                slots = list(range(a.jobs))
                pending = {}
                it = iter(jobs)
                for slot in slots:
                    job = next(it, None)
                    if job:
                        pending[pool.submit(one, job, slot)] = slot
                while pending:
                    fut = next(concurrent.futures.as_completed(pending))
                    slot = pending.pop(fut)
                    rel, v, figs, trouble = fut.result()
                    verdicts[(b, rel)] = (v, figs, trouble)
                    done += 1
                    if done % 100 == 0:
                        print(f'{kx}: {done} of {len(jobs)} files', file=sys.stderr, flush=True)
                    job = next(it, None)
                    if job:
                        pending[pool.submit(one, job, slot)] = slot
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if a.tsv:
        with open(a.tsv, 'w') as f:
            f.write('build\tverdict\tfile\tfigures\ttrouble\n')
            for (b, rel), (v, figs, trouble) in sorted(verdicts.items()):
                f.write(f'{b + 1}\t{v}\t{rel}\t{figs}\t{trouble}\n')

    builds = list(range(len(a.kxcall)))
    for b, kx in enumerate(a.kxcall):
        print(f'build {b + 1}: {kx}')
    head = '| corpus | files |' + ''.join(f' build {b + 1}: >= 95 % kept | refused | per target | no crash, hang, 60 s / 1 GB |'
                                          for b in builds)
    print(head)
    print('|' + '---|' * (2 + 4 * len(builds)))
    for name, files in chosen:
        row = f'| {name} | {len(files)} |'
        for b in builds:
            vs = [verdicts[(b, rel)] for rel, _, _ in files]
            right = sum(v == 'ok matching' for v, _, _ in vs)
            refused = sum(v.startswith('refused') for v, _, _ in vs)
            per = []
            for t in files[0][2] if files else ():
                kept_t = sum(1 for v, figs, _ in vs if v.startswith('ok') and re.search(rf'\b{t} r(1\.00|0\.9[5-9])', figs))
                per.append(f'{t} {kept_t}')
            bad = sum(1 for _, _, tr in vs if tr)
            share = f'{100 * right / len(files):.1f} %' if files else '-'
            row += f' {right} ({share}) | {refused} | {", ".join(per)} | {"yes" if not bad else f"no: {bad} files"} |'
        print(row)


if __name__ == '__main__':
    main()
