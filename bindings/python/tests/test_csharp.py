"""The C# declarations of docs/csharp, compiled with Mono's mcs and run
against the Linux library: the C# peer with the C host, a failure's reason,
and attaching as the client."""
import errno
import os
import shutil
import subprocess

import pytest

from conftest import SOURCE, missing

CSHARP = SOURCE / "docs" / "csharp"
DLLMAP = ('<configuration>\n  <dllmap dll="vek_ctrlDLL" target="libvek_ctrl.so.1" />\n'
          '</configuration>\n')


@pytest.fixture(scope="module")
def mono(tmp_path_factory):
    mcs, mono = shutil.which("mcs"), shutil.which("mono")
    if not (mcs and mono):
        missing("Mono (mcs, mono)")
    out = tmp_path_factory.mktemp("csharp")
    for name, sources in (("peer.exe", ["Peer.cs"]),
                          ("attach.exe", [os.path.join(os.path.dirname(__file__),
                                                       "csharp_attach.cs")])):
        subprocess.run([mcs, "-warnaserror", "-out:%s" % (out / name),
                        str(CSHARP / "VekCtrl.cs")] + [str(CSHARP / s) for s in sources],
                       check=True, timeout=120)
        (out / (name + ".config")).write_text(DLLMAP)
    return mono, out


def test_csharp_peer_serves_the_c_host(mono, tmp_path, vek_host):
    runtime, built = mono
    shutil.copy(vek_host, tmp_path / "vek_host")
    starter = tmp_path / "cs_peer"
    starter.write_text('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (runtime, built / "peer.exe"))
    starter.chmod(0o755)
    done = subprocess.run([str(tmp_path / "vek_host"), "--rounds", "3", "--timeout", "30",
                           "--peer", str(starter)], cwd=tmp_path, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    lines = done.stdout.splitlines()
    for line in ('peer: round 2: read request "Draft for job 102": sequence 4',
                 "peer: round 3: answer written: sequence 7, keptValue 0",
                 "peer: read the end of the exchange: sequence 8; 3 requests answered"):
        assert line in lines, done.stdout
    assert any(l.startswith("host: round 3: answer read: sequence 7") and
               l.endswith('result 252, "done: Import marker for job 103"') for l in lines)


def test_csharp_sees_the_reason_of_a_failure(mono, tmp_path):
    runtime, built = mono
    done = subprocess.run([runtime, str(built / "peer.exe"), str(tmp_path / "no" / "f")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert done.stdout == "peer: cannot serve %s: error %d\n" % (tmp_path / "no" / "f",
                                                                 errno.ENOENT)


def test_csharp_attaches_as_the_client(mono, tmp_path):
    """Under a copy of the runtime, so that the control file goes next to it."""
    runtime, built = mono
    own = tmp_path / "mono"
    shutil.copy(os.path.realpath(runtime), own)
    done = subprocess.run([str(own), str(built / "attach.exe")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    handle, owner, second = done.stdout.splitlines()
    assert handle == "handle %s" % (tmp_path / "vek_ctrl.tmp")
    assert owner.startswith("owner ") and owner.endswith(" star ********* sequence 1")
    assert int(owner.split()[1]) > 0
    assert second == "second refused %d" % errno.EBUSY
