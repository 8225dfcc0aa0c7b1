"""The guide's examples of the parts of a gauge are pieces of what `gaugebench new` writes,
word for word, so they compile as shown: each ```cpp or ```toml block of the "Parts of a
gauge" section must appear in a file of one of the projects the kit test built.

    python3 guide_examples.py GUIDE PROJECT_DIR...
"""
import pathlib
import re
import sys

guide = pathlib.Path(sys.argv[1]).read_text()
section = guide.split("## Parts of a gauge", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```(cpp|toml)\n(.*?)```", section, re.S)
sources = [p.read_text() for d in sys.argv[2:] for p in pathlib.Path(d).iterdir()
           if p.suffix in (".cpp", ".toml") and p.is_file()]
missing = [body for _, body in blocks if not any(body in s for s in sources)]
if len(blocks) < 6 or missing:
    sys.exit(f"{len(blocks)} examples; not in any generated project:\n" + "\n---\n".join(missing))
