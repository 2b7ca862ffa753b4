# Documents of each older office kind and OpenDocument kind saved by LibreOffice, once locked by a
# password and once not: locked_docs.py FOLDER writes locked.doc, open.doc, ... there.
# It starts its own LibreOffice on a private pipe and profile, and ends that process before it exits.
import os, subprocess, sys, time
import uno
from com.sun.star.beans import PropertyValue

out = sys.argv[1]

def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p

pipe = 'mqlocked%d' % os.getpid()
proc = subprocess.Popen(['soffice', '-env:UserInstallation=' + uno.systemPathToFileUrl(out + '/lo-profile'), '--headless',
                         '--norestore', '--nologo', '--accept=pipe,name=%s;urp;' % pipe],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext('com.sun.star.bridge.UnoUrlResolver', local)
    ctx = None
    while ctx is None:
        try:
            ctx = resolver.resolve('uno:pipe,name=%s;urp;StarOffice.ComponentContext' % pipe)
        except Exception:
            if proc.poll() is not None:
                sys.exit('LibreOffice ended before it answered')
            time.sleep(0.1)
    desktop = ctx.ServiceManager.createInstanceWithContext('com.sun.star.frame.Desktop', ctx)
    kinds = [('private:factory/swriter', [('doc', 'MS Word 97'), ('odt', 'writer8')]),
             ('private:factory/scalc', [('xls', 'MS Excel 97'), ('ods', 'calc8')]),
             ('private:factory/simpress', [('ppt', 'MS PowerPoint 97'), ('odp', 'impress8')])]
    for url, targets in kinds:
        doc = desktop.loadComponentFromURL(url, '_blank', 0, (prop('Hidden', True),))
        if 'swriter' in url:
            doc.getText().setString('secret words')
        elif 'scalc' in url:
            doc.getSheets().getByIndex(0).getCellByPosition(0, 0).setString('secret words')
        for ext, name in targets:
            for locked in (True, False):
                props = [prop('FilterName', name)] + ([prop('Password', 'secret')] if locked else [])
                path = out + '/%s.%s' % ('locked' if locked else 'open', ext)
                doc.storeToURL(uno.systemPathToFileUrl(path), tuple(props))
        doc.close(True)
    try:
        desktop.terminate()
    except Exception:
        pass  # the bridge goes down with LibreOffice
finally:
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
