"""Writes small PDFs byte for byte, with a correct cross-reference table, for cases no
tool produces on purpose: no Info, a UTF-16 title with its byte-order mark, a Latin-1
title, and an XMP stream whose Flate filter is broken while its bytes are a readable
packet."""
import sys
import zlib

out = sys.argv[1]

XMP = b"""<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>
<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>
<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>
<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Title From Raw XMP</rdf:li></rdf:Alt></dc:title>
</rdf:Description></rdf:RDF></x:xmpmeta>
<?xpacket end='r'?>"""


def pdf(objects, info=None):
    """objects: list of bytes bodies, numbered from 1; object 1 is the catalog."""
    data = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        data += b"%010d 00000 n \n" % offset
    trailer = b"/Size %d /Root 1 0 R" % (len(objects) + 1)
    if info is not None:
        trailer += b" /Info %d 0 R" % info
    data += b"trailer\n<< " + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return data


pages = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
]


def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)


write("no_info.pdf", pdf(pages))

utf16 = "\ufeffT\u00eftle \U0001F600 ".encode("utf-16-be")
write("utf16_title.pdf", pdf(pages + [b"<< /Title <" + utf16.hex().upper().encode() + b"> /Author (Ann and Bob & Cy; Di, Ed) >>"], info=5))

write("latin1_title.pdf", pdf(pages + [b"<< /Title (Caf\xe9 \x85 Cr\xe8me) /Subject /Name#20Subject /CreationDate (D:20210307101500+01'00') /Keywords (a; " + b"k" * 101 + b", b) >>"], info=5))

# /FlateDecode over bytes that are not Flate data: decoding fails, the stored bytes are XMP.
broken = [pages[0].replace(b">>", b"/Metadata 5 0 R >>")] + pages[1:] + [
    b"<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /Length %d >>\nstream\n" % len(XMP) + XMP + b"\nendstream"]
write("broken_flate_xmp.pdf", pdf(broken + [b"<< /Title (Info Title) >>"], info=6))

# The same packet correctly compressed, to show the decoded path.
packed = zlib.compress(XMP)
good = [pages[0].replace(b">>", b"/Metadata 5 0 R >>")] + pages[1:] + [
    b"<< /Type /Metadata /Subtype /XML /Filter /FlateDecode /Length %d >>\nstream\n" % len(packed) + packed + b"\nendstream"]
write("flate_xmp.pdf", pdf(good + [b"<< /Title (Info Title) >>"], info=6))

# Info given directly in the trailer instead of by reference: not read.
direct = pdf(pages).replace(b"/Root 1 0 R", b"/Root 1 0 R /Info << /Title (Direct) >>")
write("direct_info.pdf", direct)

write("not_a.pdf", b"This is plain text, not a PDF document.\n")
