#!/usr/bin/env python3
"""Runs the GitHub Actions job of docs/ci.md, word for word, on a project `gaugebench new` wrote.

    ci_recipe.py CI_MD PROJECT_DIR BIN_DIR

Every `run:` of the job's steps runs in PROJECT_DIR with BIN_DIR first on PATH and
GITHUB_ACTIONS=true (as the runner sets it), except the step that installs the kit (the
test has installed it already). A step that exits non-zero, or prints an annotation, fails
the recipe; so does a job without the steps the guide promises.
"""
import os
import re
import subprocess
import sys


def job_steps(markdown):
    """(name, command) of each step with a run: in the first yaml block."""
    block = re.search(r"```yaml\n(.*?)```", markdown, re.S)
    if not block:
        sys.exit("ci.md: no yaml block")
    lines = block.group(1).split("\n")
    steps, name, i = [], None, 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"\s*- name: (.*)", line)
        if m:
            name = m.group(1).strip()
        m = re.match(r"(\s*)run: ?(.*)", line)
        if m:
            indent, first = len(m.group(1)), m.group(2)
            body, literal = [], first.strip() == "|"
            if not literal:
                body.append(first)
            i += 1
            # The scalar goes on while lines are indented deeper than the key.
            while i < len(lines) and (not lines[i].strip() or len(lines[i]) - len(lines[i].lstrip()) > indent):
                body.append(lines[i].strip())
                i += 1
            command = "\n".join(b for b in body if b) if literal else " ".join(b for b in body if b)
            steps.append((name, command))
            continue
        i += 1
    return steps


def main():
    ci_md, project, bin_dir = sys.argv[1:4]
    with open(ci_md, encoding="utf-8") as f:
        steps = job_steps(f.read())
    names = [n for n, _ in steps]
    for wanted in ("Build the module", "Validate", "Scenarios, readings and golden images", "Coverage report"):
        if wanted not in names:
            sys.exit(f"ci.md: the job has no step '{wanted}' (it has: {', '.join(names)})")
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), GITHUB_ACTIONS="true")
    env.pop("GITHUB_WORKSPACE", None)
    for name, command in steps:
        if name.startswith("Install"):
            continue
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=project, env=env,
                              capture_output=True, text=True, timeout=600)
        said = done.stdout + done.stderr
        if done.returncode != 0 or "::error" in said or "::warning" in said:
            sys.exit(f"{os.path.basename(project)}: step '{name}' ({command}): exit {done.returncode}\n{said}")
        print(f"{os.path.basename(project)}: {name}: ok")


if __name__ == "__main__":
    main()
