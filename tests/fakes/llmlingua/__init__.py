# A stand-in for the llmlingua package: a deterministic PromptCompressor that keeps every other
# word and records how it was called. FAKE_LLMLINGUA_LOG names the file of that record (one JSON
# line per compression, with the request's keys in the order they arrived); FAKE_LLMLINGUA_MODE
# is "fail" (1,000 characters on standard error, exit 3), "sleep" (never answers), "blank" (only
# white space) or "padded" (the answer followed by blank lines); FAKE_LLMLINGUA_IMPORT_SLEEP
# delays the import by that many seconds.
import json, os, sys, time

if os.environ.get("FAKE_LLMLINGUA_IMPORT_SLEEP"):
    time.sleep(float(os.environ["FAKE_LLMLINGUA_IMPORT_SLEEP"]))


class PromptCompressor:
    def __init__(self, model_name=None, use_llmlingua2=False):
        self.model_name = model_name
        self.use_llmlingua2 = use_llmlingua2

    def compress_prompt(self, context, rate=0.5, force_tokens=None, force_reserve_digit=False):
        mode = os.environ.get("FAKE_LLMLINGUA_MODE", "")
        log = os.environ.get("FAKE_LLMLINGUA_LOG")
        if log:
            data = sys._getframe(1).f_globals.get("data", {})
            with open(log, "a") as f:
                f.write(json.dumps({"keys": list(data.keys()), "model_name": self.model_name,
                                    "use_llmlingua2": self.use_llmlingua2, "context": context, "rate": rate,
                                    "force_tokens": force_tokens, "force_reserve_digit": force_reserve_digit}) + "\n")
        if mode == "fail":
            sys.stderr.write("E" * 1000)
            sys.exit(3)
        if mode == "sleep":
            time.sleep(3600)
        if mode == "blank":
            return {"compressed_prompt": "  \n\t "}
        words = " ".join(context).split()
        kept = " ".join(words[::2])
        if mode == "padded":
            kept += "\n\n  \n"
        return {"compressed_prompt": kept}
