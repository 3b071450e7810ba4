// A stand-in for the web view's Web Audio context, for tests of the player's
// gain stage: it records the nodes made and how they are connected.
export class FakeNode {
  targets: FakeNode[] = [];
  constructor(public kind: string, public element: HTMLMediaElement | null = null) {}
  connect(target: FakeNode): FakeNode {
    this.targets.push(target);
    return target;
  }
  disconnect(): void {
    this.targets = [];
  }
}

export class FakeGainNode extends FakeNode {
  gain = {
    value: 1,
    setValueAtTime: (value: number) => {
      this.gain.value = value;
    },
  };
  constructor() {
    super("gain");
  }
}

export class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  state: "running" | "suspended" = "running";
  currentTime = 0;
  destination = new FakeNode("destination");
  sources: FakeNode[] = [];
  gains: FakeGainNode[] = [];
  constructor() {
    FakeAudioContext.made.push(this);
  }
  createGain(): FakeGainNode {
    const node = new FakeGainNode();
    this.gains.push(node);
    return node;
  }
  createMediaElementSource(element: HTMLMediaElement): FakeNode {
    if (this.sources.some((s) => s.element === element)) throw new Error("InvalidStateError: element already has a source");
    const node = new FakeNode("source", element);
    this.sources.push(node);
    return node;
  }
  resume(): Promise<void> {
    this.state = "running";
    return Promise.resolve();
  }
}
