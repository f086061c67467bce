import { useEffect, useRef, useState } from "react";

import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { AUDIO_EXTENSIONS, IMAGE_EXTENSIONS, VIDEO_EXTENSIONS, categoryOf } from "../native/intake";
import { readDroppedFiles, saveAndTell, useDropZone, useNativeFiles } from "../native/pageFiles";
import { useSearchParams } from "../router";
import { useServices } from "../services";
import { errorText } from "../shell";
import { PageIntro, SearchKeys, usePageReady } from "./common";

type MediaKind = "images" | "video" | "audio";

const ACCEPTS: Record<MediaKind, { category: "image" | "video" | "audio"; extensions: string[] }> = {
  images: { category: "image", extensions: IMAGE_EXTENSIONS },
  video: { category: "video", extensions: VIDEO_EXTENSIONS },
  audio: { category: "audio", extensions: AUDIO_EXTENSIONS },
};

interface MediaItem {
  key: number;
  name: string;
  blob: Blob;
  url: string;
}

let nextItem = 1;

function stamp(now = new Date()): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} ${two(now.getHours())}.${two(now.getMinutes())}.${two(now.getSeconds())}`;
}

// Records from the microphone until stopped; the recording is handed on as
// one blob.
function Recorder({ onRecorded }: { onRecorded: (blob: Blob) => void }) {
  const [recorder, setRecorder] = useState<MediaRecorder | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const start = async () => {
    setProblem(null);
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      const r = new MediaRecorder(stream);
      const parts: Blob[] = [];
      r.ondataavailable = (e) => e.data.size > 0 && parts.push(e.data);
      r.onstop = () => {
        stream.getTracks().forEach((track) => track.stop());
        onRecorded(new Blob(parts, { type: r.mimeType || "audio/webm" }));
      };
      r.start();
      setRecorder(r);
    } catch (error) {
      setProblem(errorText(error));
    }
  };
  return (
    <div className="recorder">
      {recorder ? (
        <button
          type="button"
          onClick={() => {
            recorder.stop();
            setRecorder(null);
          }}
        >
          {t("Stop recording")}
        </button>
      ) : (
        <button type="button" className="secondary" onClick={() => void start()}>
          {t("Record")}
        </button>
      )}
      {problem && <p className="problem">{problem}</p>}
    </div>
  );
}

function MediaPage({ onReady, kind, intro }: PageProps & { kind: MediaKind; intro: string }) {
  usePageReady(onReady);
  const params = useSearchParams();
  const services = useServices();
  const files = useNativeFiles();
  const zone = useRef<HTMLDivElement>(null);
  const [hover, setHover] = useState(false);
  const [items, setItems] = useState<MediaItem[]>([]);
  const accepts = ACCEPTS[kind];
  const acceptsText = accepts.extensions.map((e) => `.${e}`).join(", ");

  const add = (list: Array<{ name: string; blob: Blob }>) =>
    setItems((current) => [
      ...current,
      ...list.map(({ name, blob }) => ({ key: nextItem++, name, blob, url: URL.createObjectURL(blob) })),
    ]);

  useDropZone(
    zone,
    (paths) => {
      void readDroppedFiles(services, paths, (p) => categoryOf(p) === accepts.category, acceptsText).then((read) =>
        add(read.map((file) => ({ name: file.name, blob: file }))),
      );
    },
    setHover,
  );

  // The previews' addresses go with the page.
  const urls = useRef<string[]>([]);
  urls.current = items.map((i) => i.url);
  useEffect(() => () => urls.current.forEach((u) => URL.revokeObjectURL(u)), []);

  // Pictures are small and go in one piece; recordings and videos can be
  // large and go to the shell in pieces.
  const save = (item: MediaItem) =>
    void saveAndTell(services.toasts, t("Could not save {0}", item.name), () =>
      kind === "images"
        ? files.downloadFile(item.blob, item.name, item.blob.type || "application/octet-stream")
        : files.downloadBlobStreaming(item.blob, item.name),
    );

  return (
    <div data-page={kind}>
      <PageIntro>
        <p>{t(intro)}</p>
      </PageIntro>
      <SearchKeys
        keys={[
          ["Model", params.get("model")],
          ["Quantization", params.get("quant") ?? params.get("ggufQuant")],
          ["Item", params.get("item")],
        ]}
      />
      {kind === "audio" && <Recorder onRecorded={(blob) => add([{ name: `Recording ${stamp()}.webm`, blob }])} />}
      <div ref={zone} className={hover ? "drop-zone hover" : "drop-zone"} data-testid="media-drop-zone">
        <p className="muted">{t("Drop files here, or add them.")}</p>
        <label className="button secondary">
          {t("Add files")}
          <input
            type="file"
            multiple
            hidden
            accept={acceptsText}
            onChange={(e) => {
              add([...(e.target.files ?? [])].map((file) => ({ name: file.name, blob: file })));
              e.target.value = "";
            }}
          />
        </label>
      </div>
      <ul className="result-list">
        {items.map((item) => (
          <li key={item.key}>
            {kind === "images" ? (
              <img src={item.url} alt={item.name} className="thumb" />
            ) : kind === "audio" ? (
              <audio src={item.url} controls />
            ) : (
              <video src={item.url} controls className="thumb" />
            )}{" "}
            <span>{item.name}</span>{" "}
            <button type="button" className="link" onClick={() => save(item)}>
              {t("Save")}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function ImagesPage(props: PageProps) {
  return <MediaPage {...props} kind="images" intro="Generate and edit images with models on this computer." />;
}

export function VideoPage(props: PageProps) {
  return <MediaPage {...props} kind="video" intro="Generate videos with models on this computer." />;
}

export function AudioPage(props: PageProps) {
  return (
    <MediaPage
      {...props}
      kind="audio"
      intro="Speech, transcription, voice cloning, music, separation, editing and conversion of audio with models on this computer."
    />
  );
}
