"""A short tour of yqe_mcp_native, run by scripts/demo.sh."""
import yqe_mcp_native


def main():
    print("yqe_mcp_native submodules:", ", ".join(yqe_mcp_native.__all__))
    for name in yqe_mcp_native.__all__:
        sub = getattr(yqe_mcp_native, name)
        print(f"  {sub.__name__}: {', '.join(getattr(sub, '__all__', [])) or '(nothing yet)'}")


if __name__ == "__main__":
    main()
