#!/usr/bin/env python3
"""Reads an OVA with Python's own tar and XML readers and prints what a test
needs to check, as JSON: the members and their headers, the digests of the
members and of the whole archive, the OVF descriptor's values, and the custom
properties decoded (XML attribute, JSON record, base64, gunzip)."""
import base64
import gzip
import hashlib
import json
import sys
import tarfile
import xml.etree.ElementTree as ET

OVF = "{http://schemas.dmtf.org/ovf/envelope/1}"
VMW = "{http://www.vmware.com/schema/ovf}"
VSSD = "{http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_VirtualSystemSettingData}"


def main(path):
    out = {"members": [], "digests": {}}
    with open(path, "rb") as f:
        out["ova_sha256"] = hashlib.sha256(f.read()).hexdigest()
    contents = {}
    with tarfile.open(path, "r:") as tf:
        for m in tf.getmembers():
            out["members"].append({
                "name": m.name, "size": m.size, "mode": m.mode, "mtime": m.mtime, "uid": m.uid,
                "gid": m.gid, "uname": m.uname, "gname": m.gname, "regular": m.isreg(),
                "pax": sorted(m.pax_headers.keys()),
            })
            data = tf.extractfile(m).read()
            out["digests"][m.name] = hashlib.sha256(data).hexdigest()
            if not m.name.endswith(".vmdk"):
                contents[m.name] = data.decode("utf-8")
    for name, text in contents.items():
        if name.endswith(".mf"):
            out["mf"] = text
        if name.endswith(".ovf"):
            root = ET.fromstring(text)
            ovf = {}
            ref = root.find(f"{OVF}References/{OVF}File")
            ovf["href"] = ref.get(f"{OVF}href")
            ovf["size"] = ref.get(f"{OVF}size")
            disk = root.find(f"{OVF}DiskSection/{OVF}Disk")
            ovf["capacity"] = disk.get(f"{OVF}capacity")
            ovf["format"] = disk.get(f"{OVF}format")
            ovf["populatedSize"] = disk.get(f"{OVF}populatedSize")
            vs = root.find(f"{OVF}VirtualSystem")
            ovf["id"] = vs.get(f"{OVF}id")
            os_section = vs.find(f"{OVF}OperatingSystemSection")
            ovf["osId"] = os_section.get(f"{OVF}id")
            ovf["osType"] = os_section.get(f"{VMW}osType")
            ovf["systemType"] = vs.find(f"{OVF}VirtualHardwareSection/{OVF}System/{VSSD}VirtualSystemType").text
            ovf["items"] = len(vs.findall(f"{OVF}VirtualHardwareSection/{OVF}Item"))
            ovf["eula"] = vs.find(f"{OVF}EulaSection/{OVF}License").text
            product = vs.find(f"{OVF}ProductSection")
            ovf["version"] = product.find(f"{OVF}Version").text
            props = {}
            decoded = {}
            for p in product.findall(f"{OVF}Property"):
                key, value = p.get(f"{OVF}key"), p.get(f"{OVF}value")
                props[key] = value
                try:
                    record = json.loads(value)
                except ValueError:
                    # Some values are the compressed document itself.
                    try:
                        decoded[key] = gzip.decompress(base64.b64decode(value, validate=True)).decode("utf-8")
                    except (ValueError, OSError, EOFError):
                        pass
                    continue
                if isinstance(record, dict) and record.get("type") == "inline":
                    decoded[key] = gzip.decompress(base64.b64decode(record["value"])).decode("utf-8")
            ovf["properties"] = props
            ovf["propertyOrder"] = [p.get(f"{OVF}key") for p in product.findall(f"{OVF}Property")]
            ovf["decoded"] = decoded
            out["ovf"] = ovf
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
