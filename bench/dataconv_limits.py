#!/usr/bin/python3
"""Peak memory and time of data conversions whose inputs multiply: small workbooks with repeated
rows, cells and spaces, YAML aliases, a TOML table header 16,000 keys deep, a workbook of 32,000 x
1,024 cells, a 46 MB JSON list of records and a 64 MB JSON string (each to yaml and, as the yardstick
of the JSON writer, to ndjson), and large files: a CSV, a TSV, a JSON array of records, an
NDJSON file, a JSON object whose one member holds the array, one with a second member beside it and
one of two such arrays, of about 190 MB each, every one to every data target, and a 721 MB NDJSON to
CSV. Each run is a whole process (the bridge harness running the Convert screen's job) under GNU
time, with the outcome it gave (ok and the output's size, or the refusal's words); the peak is the
whole tree of its processes at its largest, polled from /proc every 10 ms (as bench/peer.h does), or
GNU time's figure where that is larger.

  dataconv_limits.py KXCALL [--only NAME,...] [--to FMT,...] [--big] [--dir DIR] [--timeout SECONDS]
                            [--cpus LIST] [--against OTHER_KXCALL [--rounds N]]

Without --big the large inputs are left out. Every run is held to 4 GB of address space and to the
timeout (120 s, or SECONDS), so a run that would take the machine is cut and shown as such. The
inputs are generated in a temporary folder and removed afterwards, or kept in DIR for the next run.
Each output's SHA-256 (its first 16 digits) is shown, so two builds' outputs can be compared byte for
byte. With --against, each conversion is timed on this build and on the other in N interleaved
rounds (default 5) by hyperfine, and its peak memory taken once on each under GNU time. With --cpus,
every run is held to those processors (taskset -c LIST, e.g. 0,1).
"""
import hashlib
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ODS_HEAD = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
            'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>'
            '<table:table table:name="S">')
ODS_TAIL = '</table:table></office:spreadsheet></office:body></office:document-content>'


def ods(path, rows):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.oasis.opendocument.spreadsheet')
        z.writestr('content.xml', ODS_HEAD + rows + ODS_TAIL)


def cell(text, rep=1):
    r = f' table:number-columns-repeated="{rep}"' if rep > 1 else ''
    return f'<table:table-cell office:value-type="string"{r}><text:p>{text}</text:p></table:table-cell>'


def row(cells, rep=1):
    r = f' table:number-rows-repeated="{rep}"' if rep > 1 else ''
    return f'<table:table-row{r}>{cells}</table:table-row>'


def xlsx(path, nrows, ncols):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('xl/workbook.xml', '<workbook><sheets><sheet name="S" r:id="rId1" '
                   'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"/>'
                   '</sheets></workbook>')
        with z.open('xl/worksheets/sheet1.xml', 'w', force_zip64=True) as f:
            f.write(b'<worksheet><sheetData>')
            for r in range(1, nrows + 1):
                f.write(('<row>' + '<c><v>1</v></c>' * ncols + '</row>').encode())
            f.write(b'</sheetData></worksheet>')


def laughs(path, levels, width):
    lines = ['a0: &a0 [x]']
    for i in range(1, levels + 1):
        lines.append(f'a{i}: &a{i} [' + ', '.join([f'*a{i - 1}'] * width) + ']')
    lines.append(f'top: *a{levels}')
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def deep_toml(path, keys):
    with open(path, 'w') as f:
        f.write('[' + '.'.join(['a'] * keys) + ']\nx = 1\n')


def long_string(path, mb):
    # One JSON string of mb MB: words, as a long text field holds them.
    words = ' '.join(f'word{i % 1000}' for i in range(10000))
    with open(path, 'w') as f:
        f.write('{"text": "')
        n = 0
        while n < mb * 1000000:
            f.write(words + ' ')
            n += len(words) + 1
        f.write('end"}\n')


def fill(f, mb, line, sep=''):
    """Writes line(1), line(2) ... joined by sep until the file holds mb MB."""
    n = 0
    while f.tell() < mb * 1000000:
        f.write(('' if n == 0 else sep) + sep.join(line(i) for i in range(n + 1, n + 10001)))
        n += 10000


def big_delimited(path, mb, d=','):
    with open(path, 'w') as f:
        f.write(d.join(['id', 'name', 'city', 'amount', 'note', 'flag']) + '\n')
        fill(f, mb, lambda n: d.join([str(n), f'Name {n % 977}', f'City {n % 31}', f'{n % 10007}.{n % 100:02d}',
                                      f'"a, ""b"" {n % 13}"', str(n % 2 == 0)]) + '\n')


def record(n):
    return json.dumps({'id': n, 'name': f'Name {n % 977}', 'city': f'City {n % 31}', 'amount': n % 10007,
                       'note': 'a, "b"', 'flag': n % 2 == 0}, separators=(',', ':'))


def big_json(path, mb, wrapped=False, more=False):
    # One array of records, one record a line; wrapped: the array is the one member of an object;
    # more: the object has a second member after it.
    with open(path, 'w') as f:
        f.write('{"rows": [\n' if wrapped or more else '[\n')
        fill(f, mb, record, ',\n')
        f.write('\n], "source": "bench"}\n' if more else '\n]}\n' if wrapped else '\n]\n')


def big_sheets(path, mb):
    # An object of two members, each a list of records (two sheets), together of mb MB.
    with open(path, 'w') as f:
        f.write('{"users": [\n')
        fill(f, mb / 2, record, ',\n')
        f.write('\n], "orders": [\n')
        fill(f, mb, record, ',\n')
        f.write('\n]}\n')


def big_ndjson(path, mb):
    with open(path, 'w') as f:
        fill(f, mb, lambda n: record(n) + '\n')


def cases(d, big, wanted):
    out = []
    # Many cells, each repeated 1,024 times, in a row repeated 1,000 times.
    p = f'{d}/repeats-wide.ods'
    ods(p, row(''.join(cell(f'v{i}', 1024) for i in range(32)), 1000))
    out += [('repeats-wide.ods', p, 'json')]
    p = f'{d}/repeats.ods'
    ods(p, row(cell('x', 1024) + cell('y', 1024), 1000))
    out += [('repeats.ods', p, 'json'), ('repeats.ods', p, 'yaml')]
    p = f'{d}/spaces.ods'
    ods(p, row('<table:table-cell office:value-type="string"><text:p>a<text:s text:c="100000000"/>b</text:p>'
               '</table:table-cell>'))
    out += [('spaces.ods', p, 'csv')]
    # What LibreOffice writes: data, then empty rows and columns repeated to the sheet's end.
    p = f'{d}/trailing.ods'
    ods(p, ''.join(row(''.join(cell(f'r{r}c{c}') for c in range(3))) for r in range(3)) +
        row('<table:table-cell table:number-columns-repeated="16384"/>', 1048576))
    out += [('trailing.ods', p, 'csv')]
    p = f'{d}/cells.xlsx'
    xlsx(p, 32000, 1024)
    out += [('cells.xlsx', p, 'json')]
    p = f'{d}/laughs.yaml'
    laughs(p, 8, 7)
    out += [('laughs.yaml', p, 'csv')]
    p = f'{d}/deep.toml'
    deep_toml(p, 16000)
    out += [('deep.toml', p, 'json')]
    for name, make in (('records46.json', lambda p: big_json(p, 46)), ('string64.json', lambda p: long_string(p, 64))):
        p = f'{d}/{name}'
        if wanted(name) and not os.path.exists(p):
            make(p)
        if os.path.exists(p):
            out += [(name, p, 'yaml'), (name, p, 'ndjson')]
    if big:
        for name, make, mb in (('big.csv', big_delimited, 190), ('big.tsv', lambda p, mb: big_delimited(p, mb, '\t'), 190),
                               ('big.json', big_json, 190),
                               ('big.ndjson', big_ndjson, 190), ('huge.ndjson', big_ndjson, 721),
                               ('wrapped.json', lambda p, mb: big_json(p, mb, wrapped=True), 190),
                               ('members.json', lambda p, mb: big_json(p, mb, more=True), 190),
                               ('sheets.json', big_sheets, 190)):
            p = f'{d}/{name}'
            if not wanted(name):
                continue
            if not os.path.exists(p):
                make(p, mb)
            src = name.rsplit('.', 1)[1]
            targets = ['csv'] if name == 'huge.ndjson' else [t for t in TARGETS if t != src]
            out += [(name, p, t) for t in targets]
    return out


# Every format a data conversion writes.
TARGETS = ('csv', 'tsv', 'xlsx', 'ods', 'html', 'md', 'json', 'ndjson', 'yaml', 'toml', 'xml', 'ini', 'sql', 'txt')


def digest(outdir):
    h = hashlib.sha256()
    for root, _, files in sorted(os.walk(outdir)):
        for f in sorted(files):
            with open(os.path.join(root, f), 'rb') as fh:
                for chunk in iter(lambda: fh.read(1 << 20), b''):
                    h.update(chunk)
    return h.hexdigest()[:16]


CPUS = []  # taskset -c LIST, when asked


def tree_kb(root):
    """The resident memory of a process and everything below it, summed over what runs at one time
    (as peer.h's treeKB): an engine in its sandbox is there too, which GNU time cannot count."""
    children = {}
    for e in os.listdir('/proc'):
        if not e.isdigit():
            continue
        try:
            with open(f'/proc/{e}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rfind(')')
        children.setdefault(int(stat[close + 4:].split()[0]), []).append(int(e))
    page_kb = os.sysconf('SC_PAGESIZE') // 1024
    kb, todo = 0, [root]
    for pid in todo:
        try:
            with open(f'/proc/{pid}/statm') as f:
                kb += int(f.read().split()[1]) * page_kb
        except OSError:
            pass
        todo += children.get(pid, [])
    return kb


def tree_run(cmd):
    """Runs cmd to its end (its output taken), polling its whole tree's memory every 10 ms with this
    process as the tree's subreaper, so what a parent leaves behind is still counted; the completed
    process and the tree's peak in KB."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    peak = 0
    while p.poll() is None:
        peak = max(peak, tree_kb(p.pid))
        time.sleep(0.01)
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:  # what it left behind was ours to reap
            pass
    except ChildProcessError:
        pass
    libc.prctl(36, 0, 0, 0, 0)
    out.seek(0)
    err.seek(0)
    return subprocess.CompletedProcess(cmd, p.returncode, out.read().decode(errors='replace'),
                                       err.read().decode(errors='replace')), peak


def run(kxcall, path, to, outdir, limit):
    shutil.rmtree(outdir, ignore_errors=True)
    req = json.dumps({'files': [path], 'to': to, 'outDir': outdir, 'opts': {}})
    tfile = outdir + '.time'
    cmd = ['/usr/bin/time', '-v', '-o', tfile] + CPUS + ['prlimit', '--as=4000000000', 'timeout', str(limit),
                                                         kxcall, '--wait', '600', 'kxConvStart', req]
    t0 = time.monotonic()
    p, tree = tree_run(cmd)
    secs = time.monotonic() - t0
    peak = tree // 1024
    with open(tfile) as f:
        for line in f:
            if 'Maximum resident set size' in line:
                peak = max(peak, int(line.split(':')[1]) // 1024)
    outcome = f'exit {p.returncode}'
    for line in (p.stdout + p.stderr).splitlines():
        if '"done":true' in line:
            res = json.loads(line[line.index('({') + 1:line.rindex(')')])['results'][0]
            if res.get('ok'):
                outcome = f"ok, {res.get('bytes', 0) / 1e6:.1f} MB, sha256 {digest(outdir)}"
            else:
                outcome = res.get('error', '?')
    if p.returncode == 124:
        outcome = f'cut after {limit} s'
    return secs, peak, outcome


def rounds(sides, path, to, d, n):
    """Times of each side in n interleaved rounds (hyperfine, one run a side a round, the order turning
    every round so that a drifting load falls on both alike)."""
    times = {name: [] for name, _ in sides}
    jf = f'{d}/rounds-{os.getpid()}.json'
    for r in range(n):
        order = sides if r % 2 == 0 else sides[::-1]
        # -i: a side that refuses (or runs out of memory) is timed as well.
        line = ['hyperfine', '-i', '--style', 'none', '--runs', '1', '--export-json', jf]
        for name, _ in order:
            line += ['--prepare', f'rm -rf {shlex.quote(f"{d}/cmp-{name}")}']
        for name, kx in order:
            req = json.dumps({'files': [path], 'to': to, 'outDir': f'{d}/cmp-{name}', 'opts': {}})
            line += ['--command-name', name, shlex.join(CPUS + [kx, '--wait', '600', 'kxConvStart', req])]
        subprocess.run(line, check=True, stdout=subprocess.DEVNULL)
        with open(jf) as f:
            for res in json.load(f)['results']:
                times[res['command']] += res['times']
    os.remove(jf)
    for name, _ in sides:
        shutil.rmtree(f'{d}/cmp-{name}', ignore_errors=True)
    return times


def case_args(doc):
    """The arguments of the benchmarks that run one case a line on one or two builds (pictures,
    documents): KXCALL [--only NAME,...] [--to FMT,...] [--dir DIR] [--timeout SECONDS] [--against]."""
    import argparse
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('kxcall')
    ap.add_argument('--only', type=lambda v: v.split(','))
    ap.add_argument('--to', type=lambda v: v.split(','))
    ap.add_argument('--dir')
    ap.add_argument('--timeout', type=int, default=120)
    ap.add_argument('--against')
    return ap.parse_args()


def left(outdir, d, before):
    """What a run left: every file under its output folder, and any new name beside its input."""
    found = [os.path.relpath(os.path.join(root, f), outdir) + f' ({os.path.getsize(os.path.join(root, f))} B)'
             for root, _, files in os.walk(outdir) for f in files]
    own = {os.path.basename(outdir), os.path.basename(outdir) + '.time'}
    found += sorted(f'../{n}' for n in set(os.listdir(d)) - before - own)
    return ', '.join(found)


def run_cases(doc, cases, prefix, ratio=None):
    """Runs (name, maker, targets) cases, each input made once in the folder, one line a run and a
    build; ratio(name, size) gives what a peak is measured against, shown as a multiple of it (None:
    nothing to measure that case against)."""
    a = case_args(doc)
    cpus = ','.join(map(str, sorted(os.sched_getaffinity(0))))
    sides = [('this', a.kxcall)] + ([('other', a.against)] if a.against else [])
    d = a.dir or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(d, exist_ok=True)
    try:
        print(f'{"input":18} {"to":5} {"side":5} {"size":>10} {"seconds":>8} {"peak MB":>8}'
              f'{" x text" if ratio else ""}  outcome  (cpus {cpus})')
        for name, make, targets in cases:
            if a.only and name not in a.only:
                continue
            path = f'{d}/{name}'
            if not os.path.exists(path):
                make(path)
            size = os.path.getsize(path)
            for to in targets:
                if a.to and to not in a.to:
                    continue
                for side, kx in sides:
                    out = f'{d}/out-{os.getpid()}'
                    before = set(os.listdir(d))
                    secs, peak, outcome = run(kx, path, to, out, a.timeout)
                    if not outcome.startswith('ok'):
                        outcome += f'; left: {left(out, d, before) or "nothing"}'
                    shutil.rmtree(out, ignore_errors=True)
                    per = ratio(name, size) if ratio else None
                    times = f' {peak / per:6.1f}' if per else ' ' * 7 if ratio else ''
                    print(f'{name:18} {to:5} {side:5} {size:>10} {secs:8.2f} {peak:8}{times}  {outcome}', flush=True)
    finally:
        if not a.dir:
            shutil.rmtree(d, ignore_errors=True)


def load():
    with open('/proc/loadavg') as f:
        return f.read().split()[0]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    kxcall = sys.argv[1]
    args = sys.argv[2:]
    def opt(name):
        return args[args.index(name) + 1] if name in args else None
    only = opt('--only').split(',') if opt('--only') else None
    tos = opt('--to').split(',') if opt('--to') else None
    limit = int(opt('--timeout') or 120)
    against = opt('--against')
    n = int(opt('--rounds') or 5)
    if opt('--cpus'):
        CPUS[:] = ['taskset', '-c', opt('--cpus')]
    d = opt('--dir') or tempfile.mkdtemp(prefix='mq-limits-')
    os.makedirs(d, exist_ok=True)
    try:
        if not against:
            print(f'{"input":20} {"to":7} {"size":>10} {"seconds":>8} {"peak MB":>8}  outcome')
        for name, path, to in cases(d, '--big' in args, lambda name: not only or name in only):
            if (only and name not in only) or (tos and to not in tos):
                continue
            size = os.path.getsize(path)
            if not against:
                secs, peak, outcome = run(kxcall, path, to, f'{d}/out-{os.getpid()}', limit)
                print(f'{name:20} {to:7} {size:>10} {secs:8.2f} {peak:8}  {outcome}', flush=True)
                continue
            sides = [('this', kxcall), ('other', against)]
            before = load()
            times = rounds(sides, path, to, d, n)
            for side, kx in sides:
                _, peak, outcome = run(kx, path, to, f'{d}/out-{os.getpid()}', limit)
                t = sorted(times[side])
                print(f'{name:20} {to:7} {side:6} median {statistics.median(t):7.2f} s  spread {t[0]:.2f} to '
                      f'{t[-1]:.2f} s ({len(t)} runs)  peak {peak:5} MB  load {before} to {load()}  {outcome}',
                      flush=True)
    finally:
        shutil.rmtree(f'{d}/out-{os.getpid()}', ignore_errors=True)
        if not opt('--dir'):
            shutil.rmtree(d, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
