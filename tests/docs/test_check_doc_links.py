"""scripts/check_doc_links.py on small trees: what it counts as a link, what
it finds broken, and its exit status."""
import pathlib
import subprocess
import sys

import pytest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_doc_links.py"


def run(*args):
    done = subprocess.run([sys.executable, str(CHECKER)] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


GOOD = {
    "README.md": "# Top\n\nSee [the guide](docs/guide.md#why-a-call-failed), ![logo](img/a.png),\n"
                 "[web](https://example.org/x.md), [mail](mailto:a@b), [here](#top),\n"
                 "[folder](docs/), [spaced](<docs/a b.md>), [ref][r] and\n"
                 "[LICENSE](LICENSE \"t\").\n"
                 "\n[r]: docs/guide.md\n",
    "docs/guide.md": "# Guide\n\n## Why a call failed\n\nBack to [README](../README.md#top).\n",
    "docs/a b.md": "text\n",
    "img/a.png": "png",
    "LICENSE": "MIT\n",
}


def test_a_tree_whose_links_all_resolve(tmp_path):
    status, out = run(tree(tmp_path, GOOD))
    assert status == 0, out
    assert out == "%s: all 8 relative links in 3 Markdown files resolve\n" % tmp_path


# (file text, the target reported broken or None, the reason)
CASES = [
    ("[x](missing.md)", "missing.md", "no such file"),
    ("[x](docs/guide.md#no-such-heading)", "docs/guide.md#no-such-heading",
     "no heading #no-such-heading in docs/guide.md"),
    ("[x](#nowhere)", "#nowhere", "no heading #nowhere in README.md"),
    ("[x](../outside.md)", "../outside.md", "leads out of"),
    ("![i](img/b.png)", "img/b.png", "no such file"),
    ("[r]: gone/file.md", "gone/file.md", "no such file"),
    ("`[x](missing.md)` in a code span", None, None),
    ("```\n[x](missing.md)\n```", None, None),
    ("    [x](missing.md) indented code", None, None),
    ("[x](https://example.org/missing.md)", None, None),
]


@pytest.mark.parametrize("text,target,reason", CASES)
def test_each_kind_of_broken_link_is_found_and_code_is_not_read(tmp_path, text, target, reason):
    files = dict(GOOD)
    files["README.md"] = "# Top\n\n" + text + "\n"
    (tmp_path.parent / "outside.md").write_text("x\n")
    status, out = run(tree(tmp_path, files))
    if target is None:
        assert status == 0, out
    else:
        assert status == 1, out
        assert out.startswith("%s: README.md:3: %s: %s" % (tmp_path, target, reason)), out
        assert "1 of" in out


def test_usage_a_missing_folder_an_empty_one_and_skipped_folders(tmp_path):
    assert run()[0] == 64
    assert run(tmp_path / "nope") == (2, "%s: no such folder\n" % (tmp_path / "nope"))
    assert run(tmp_path) == (1, "%s: no Markdown file\n" % tmp_path)
    tree(tmp_path, {"a.md": "[x](a.md)\n", "build/b.md": "[x](gone.md)\n"})
    assert run(tmp_path)[0] == 1
    assert run("--skip", "build", tmp_path)[0] == 0
